// Windows: WinHTTP reads the head of every answer before the HTTP library sees it, and grows it
// as far as the server sends unless the request is given a bound.
#include "platform/http_stack.h"

#include <windows.h>
#include <winhttp.h>

namespace platform {

bool BoundResponseHead(void* nativeHandle, uint32_t bytes) {
  if (nativeHandle == nullptr) return false;
  DWORD bound = bytes;
  return ::WinHttpSetOption(static_cast<HINTERNET>(nativeHandle), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &bound,
                            sizeof bound) != FALSE;
}

bool IsResponseHeadTooLarge(long code) { return code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW; }

}  // namespace platform
