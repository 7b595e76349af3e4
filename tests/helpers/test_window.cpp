// Test peer on an X11 display: one top-level window of known title, made by a process of known
// pid, standing in for a product's main window.
//   test_window <title> [--no-pid] [--latin1]
// Prints the window id in decimal once the window is mapped, then serves the display until it is
// ended. --no-pid leaves _NET_WM_PID unset (the server's own record of the client then tells the
// pid); --latin1 gives the title only as a Latin-1 WM_NAME (the title argument is UTF-8).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

std::string Latin1Of(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3 && i + 1 < utf8.size()) out += static_cast<char>(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string title = argv[1];
  bool setPid = true, latin1 = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pid") == 0) setPid = false;
    if (std::strcmp(argv[i], "--latin1") == 0) latin1 = true;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) return 3;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  xcb_window_t window = xcb_generate_id(c);
  uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 240, 80, 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  if (latin1) {
    std::string name = Latin1Of(title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(name.size()), name.data());
  } else {
    xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, Atom(c, "_NET_WM_NAME"), utf8, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
  }
  if (setPid) {
    uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  xcb_map_window(c, window);
  xcb_flush(c);
  bool announced = false;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    if (!announced && (event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
      std::printf("%u\n", window);
      std::fflush(stdout);
      announced = true;
    }
    std::free(event);
  }
  return 0;
}
