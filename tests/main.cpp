// The entry of every test program of this folder.
#include "support/test_main.h"

int main(int argc, char** argv) { return testsupport::RunTestsThenCheckLeaks(argc, argv); }
