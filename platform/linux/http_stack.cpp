// Linux: the HTTP library reads answers on the system's sockets itself; there is no stack
// beneath it to bound.
#include "platform/http_stack.h"

namespace platform {

bool BoundResponseHead(void*, uint32_t) { return false; }

bool IsResponseHeadTooLarge(long) { return false; }

}  // namespace platform
