// Whether a test program is built with AddressSanitizer, as gcc (__SANITIZE_ADDRESS__) and clang
// (__has_feature) each tell it: HUB_ADDRESS_SANITIZER is 1 in the sanitizer build, else 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HUB_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUB_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HUB_ADDRESS_SANITIZER
#define HUB_ADDRESS_SANITIZER 0
#endif
