// The hub's executable: everything it does starts in the process entry.
#include "app/entry.h"

int main() { return RunHub(); }
