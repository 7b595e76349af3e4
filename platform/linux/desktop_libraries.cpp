// Linux only: the desktop's libraries opened on first use (see desktop_libraries.h).
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <xcb/xcb_ewmh.h>

#include "platform/linux/desktop_libraries.h"  // after the library's header, as everywhere

namespace platform::linux_desktop {

namespace {

// By soname, as the packages of the distribution install them; each brings what it needs (GIO
// brings GObject and GLib).
constexpr const char* kLibraries[] = {"libgio-2.0.so.0", "libxcb.so.1", "libxcb-ewmh.so.2", "libxcb-res.so.0"};
constexpr size_t kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

struct Libraries {
  void* handles[kLibraryCount] = {};
  bool loaded = false;
};

Libraries& Opened() {
  static std::once_flag once;
  static Libraries* libraries = new Libraries;  // lives until the process ends, as the libraries do
  std::call_once(once, [] {
    bool all = true;
    for (size_t i = 0; i < kLibraryCount; ++i) {
      // Local: the hub's own symbols and those of programs that link the libraries themselves (the
      // tests) are never shadowed; each function is looked up in its library below.
      libraries->handles[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
      all = all && libraries->handles[i] != nullptr;
    }
    libraries->loaded = all;
  });
  return *libraries;
}

}  // namespace

bool Loaded() { return Opened().loaded; }

void* Symbol(const char* name) {
  Libraries& libraries = Opened();
  // dlsym on a handle searches that library and what it depends on, never the hub itself: so the
  // functions defined below as the hub's own find the library's.
  for (void* handle : libraries.handles)
    if (handle != nullptr)
      if (void* function = ::dlsym(handle, name)) return function;
  std::fprintf(stderr, "ZelmoraMCPHub: the desktop's libraries lack %s\n", name);
  std::abort();
}

}  // namespace platform::linux_desktop

// Functions that the xcb headers call from their own inline functions: those calls are compiled
// in the headers, so they are given here as the hub's own and passed on.
extern "C" {

uint8_t xcb_ewmh_get_cardinal_reply(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie,
                                    uint32_t* cardinal, xcb_generic_error_t** e) {
  static const auto loaded = reinterpret_cast<decltype(&xcb_ewmh_get_cardinal_reply)>(
      platform::linux_desktop::Symbol("xcb_ewmh_get_cardinal_reply"));
  return loaded(ewmh, cookie, cardinal, e);
}

uint8_t xcb_ewmh_get_utf8_strings_reply(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie,
                                        xcb_ewmh_get_utf8_strings_reply_t* data, xcb_generic_error_t** e) {
  static const auto loaded = reinterpret_cast<decltype(&xcb_ewmh_get_utf8_strings_reply)>(
      platform::linux_desktop::Symbol("xcb_ewmh_get_utf8_strings_reply"));
  return loaded(ewmh, cookie, data, e);
}

uint8_t xcb_ewmh_get_windows_reply(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie,
                                   xcb_ewmh_get_windows_reply_t* atoms, xcb_generic_error_t** e) {
  static const auto loaded = reinterpret_cast<decltype(&xcb_ewmh_get_windows_reply)>(
      platform::linux_desktop::Symbol("xcb_ewmh_get_windows_reply"));
  return loaded(ewmh, cookie, atoms, e);
}

}  // extern "C"
