// Test support: Xvfb, jwm and test windows.
#include "support/virtual_display.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <xcb/xcb.h>

#include "support/build_paths.h"

namespace testsupport {

namespace {

// A short-lived connection for one question.
class Ask {
 public:
  // xcb_connect returns an object even when it fails, so the error is asked for separately; root_
  // then stays 0 and ok() is false. The destructor disconnects in both cases, as xcb requires to
  // free the object.
  explicit Ask(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(connection_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~Ask() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != 0; }
  // Reads a property of the root window as window ids. A failed connection, a missing reply and an
  // absent property all give an empty list, so callers cannot tell them apart.
  std::vector<uint32_t> Windows(const char* property) {
    std::vector<uint32_t> windows;
    if (!ok()) return windows;
    auto* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(property)), property), nullptr);
    if (atom == nullptr) return windows;
    // The length is counted in 32-bit units, so at most 1024 ids are read.
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    std::free(atom);
    if (reply == nullptr) return windows;
    auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply));
    // The value length is in bytes: 12 bytes make 3 ids. They are copied before the reply that
    // holds them is freed.
    windows.assign(data, data + xcb_get_property_value_length(reply) / 4);
    std::free(reply);
    return windows;
  }
  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }
  uint32_t Focus() {
    auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    // 0 covers a missing reply as well as X's None; a focus of 1 is PointerRoot, not a window.
    uint32_t focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace

VirtualDisplay::VirtualDisplay(bool withWindowManager) {
  // An X server resets when its last client leaves, and refuses connections meanwhile: the checks
  // below connect and leave, so without -noreset a window manager starting at that moment found
  // no display ("could not open display"), on loaded machines most of all. Should a manager still
  // not come up, a new display and manager come up; four failed tries fail the test with what the
  // last one said.
  std::string said;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // On a retry the old manager goes first, before its display is replaced below.
    manager_.reset();
    Subprocess::Options server;
    // With -displayfd 1 Xvfb picks a free display number itself and writes it to its stdout once
    // it is ready, so the line read below both names the display and ends the wait: "5" gives
    // ":5".
    server.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"};
    server.env = {{"PATH", "/usr/bin:/bin"}};
    server.pipeStdin = false;
    server_ = std::make_unique<Subprocess>(server);
    auto number = server_->ReadLine(std::chrono::seconds(20));
    if (!number) {
      said = "Xvfb did not start: " + server_->Stderr();
      continue;
    }
    name_ = ":" + *number;
    if (!withWindowManager) return;
    Subprocess::Options manager;
    manager.argv = {"/usr/bin/jwm"};
    manager.env = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", name_}, {"HOME", home_.path()}};
    manager.pipeStdin = false;
    manager_ = std::make_unique<Subprocess>(manager);
    // A window manager that follows the EWMH standard sets this property on the root window, so
    // its presence shows that the manager is running. Every check opens a connection of its own.
    if (WaitFor([this] { return !Ask(name_).Windows("_NET_SUPPORTING_WM_CHECK").empty(); }, std::chrono::seconds(5)))
      return;
    // A manager that had already ended keeps its own exit code, while one that was merely too slow
    // shows up as -9 in the message.
    manager_->Kill(SIGKILL);
    auto code = manager_->Wait(std::chrono::seconds(5));
    // A zero limit asks once without waiting whether Xvfb still runs.
    bool serverRuns = !server_->Wait(std::chrono::milliseconds(0)).has_value();
    said = "jwm did not start on " + name_ + ": " + manager_->RemainingStdout(std::chrono::milliseconds(100)) +
           manager_->Stderr() + " (exit " + (code ? std::to_string(*code) : std::string("none")) + "; Xvfb " +
           (serverRuns ? "runs" : "ended: " + server_->Stderr()) + ")";
  }
  throw std::runtime_error(said);
}

VirtualDisplay::~VirtualDisplay() {
  // The manager is a client of the server, so it ends first.
  manager_.reset();
  server_.reset();
}

uint32_t VirtualDisplay::ActiveWindow() {
  auto windows = Ask(name_).Windows("_NET_ACTIVE_WINDOW");
  return windows.empty() ? 0 : windows[0];
}

uint32_t VirtualDisplay::FocusedWindow() { return Ask(name_).Focus(); }

void VirtualDisplay::Iconify(uint32_t window) {
  Ask ask(name_);
  const char* name = "WM_CHANGE_STATE";
  auto* atom = xcb_intern_atom_reply(ask.connection(), xcb_intern_atom(ask.connection(), 0, std::strlen(name), name),
                                     nullptr);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom ? atom->atom : 0;
  event.data.data32[0] = 3;  // IconicState
  std::free(atom);
  // By the ICCCM convention a request to iconify goes to the root window with these two masks,
  // where the window manager receives it; event.window names the window that is meant.
  xcb_send_event(ask.connection(), 0, ask.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // The focus itself is not wanted. Waiting for a reply flushes the request queue and proves that
  // the server has handled the event before ask disconnects. The manager may act on it later, so
  // callers should wait for the effect.
  std::free(xcb_get_input_focus_reply(ask.connection(), xcb_get_input_focus(ask.connection()), nullptr));
}

bool VirtualDisplay::IsViewable(uint32_t window) {
  Ask ask(name_);
  auto* attributes =
      xcb_get_window_attributes_reply(ask.connection(), xcb_get_window_attributes(ask.connection(), window), nullptr);
  // Viewable means that the window and all its ancestors are mapped. A window that no longer
  // exists gives no reply and counts as not viewable.
  bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  return viewable;
}

std::vector<uint32_t> VirtualDisplay::ClientList() { return Ask(name_).Windows("_NET_CLIENT_LIST"); }

bool VirtualDisplay::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the deadline is looked at, so it runs at least once and once
    // more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestWindow::TestWindow(VirtualDisplay& display, const std::string& title, const std::vector<std::string>& flags) {
  Subprocess::Options options;
  options.argv = {TestWindowBinary(), title};
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  options.env = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display.name()}};
  options.pipeStdin = false;
  process_ = std::make_unique<Subprocess>(options);
  auto id = process_->ReadLine(std::chrono::seconds(10));
  if (!id) throw std::runtime_error("the test window did not show: " + process_->Stderr());
  // The first line of output must be the window id in decimal; stoul throws when it does not start
  // with a number.
  window_ = static_cast<uint32_t>(std::stoul(*id));
}

}  // namespace testsupport
