// The system's own HTTP stack beneath the HTTP library, where the hub must set what the library
// does not. This header, like every header of platform/, holds only system-independent
// declarations; platform/linux/ and platform/windows/ implement them.
//
// Thread contract: any thread; no state of its own.
#pragma once
#include <cstdint>

namespace platform {

// Bounds the head of the answer (status line and headers) that the system's HTTP stack reads for
// one request, given the native handle that the HTTP library hands over for it (on Windows the
// WinHTTP request handle): an answer whose head passes the bound fails there. False where the
// library reads the head itself, on the system's sockets (Linux), and nothing is set.
bool BoundResponseHead(void* nativeHandle, uint32_t bytes);

// Whether an error number of the system's HTTP stack says that an answer's head passed the bound.
bool IsResponseHeadTooLarge(long code);

}  // namespace platform
