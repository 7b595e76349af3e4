// Linux: the windows of other processes on the X11 display (DISPLAY, or the session's display
// when the hub's environment lacks it), through xcb. The window manager's client list gives the
// top-level windows (the root's children when no window manager runs); a window's process is its
// _NET_WM_PID, or else the X server's own record of the client (X-Resource extension), since some
// programs set no pid; its title is _NET_WM_NAME, or else WM_NAME read as Latin-1. With no X11
// display (Wayland alone, or no desktop) no window is ever found.
#include "platform/process_windows.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include "platform/desktop_session.h"
#include "platform/linux/desktop_libraries.h"  // last: the calls above go to the loaded libraries

namespace platform {

namespace {

constexpr size_t kTitleUnits = 511;
// An X server that has stopped answering (a frozen session) would hold a caller for good, and
// callers include the HTTP library's threads: every question waits this long at most.
constexpr auto kDisplayAnswerLimit = std::chrono::seconds(2);

// The one thread that talks to the display; callers wait for its answers within the limit. While
// it is stuck on a question past the limit, new questions are not even queued.
class DisplayThread {
 public:
  bool Post(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (busySince_ && std::chrono::steady_clock::now() - *busySince_ > kDisplayAnswerLimit) return false;
    if (!started_) {
      std::thread([this] { Serve(); }).detach();
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busySince_ = std::chrono::steady_clock::now();
      }
      job();
      std::lock_guard<std::mutex> guard(lock_);
      busySince_.reset();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::optional<std::chrono::steady_clock::time_point> busySince_;
  bool started_ = false;
};

DisplayThread& TheDisplayThread() {
  static DisplayThread* thread = new DisplayThread;  // lives until the process ends
  return *thread;
}

// The answer of the display thread, or the fallback when it does not come within the limit.
template <typename T>
T AskDisplay(std::function<T()> question, T fallback) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(question));
  auto answer = task->get_future();
  if (!TheDisplayThread().Post([task] { (*task)(); })) return fallback;
  if (answer.wait_for(kDisplayAnswerLimit) != std::future_status::ready) return fallback;
  return answer.get();
}

template <typename T>
std::unique_ptr<T, decltype(&std::free)> Reply(T* reply) {
  return std::unique_ptr<T, decltype(&std::free)>(reply, &std::free);
}

// One connection to the display for the length of one question.
class Display {
 public:
  Display() {
    auto name = DesktopVariable("DISPLAY");
    if (!name || !linux_desktop::Loaded()) return;
    int screen = 0;
    connection_ = xcb_connect(name->c_str(), &screen);
    if (xcb_connection_has_error(connection_)) return;
    if (!xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr)) return;
    ewmhReady_ = true;
    if (screen < 0 || screen >= ewmh_.nb_screens) return;
    screen_ = screen;
    root_ = ewmh_.screens[screen]->root;
    usable_ = true;
  }
  ~Display() {
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool usable() const { return usable_; }

  bool Exists(xcb_window_t window) {
    return Reply(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr)) !=
           nullptr;
  }

  bool IsViewable(xcb_window_t window) {
    auto attributes =
        Reply(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect;
  }

  std::optional<uint32_t> ProcessOf(xcb_window_t window) {
    uint32_t pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr) && pid != 0) return pid;
    // The server's own record of the client that made the window (local clients only).
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto ids = Reply(xcb_res_query_client_ids_reply(connection_, xcb_res_query_client_ids(connection_, 1, &client), nullptr));
    if (!ids) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it))
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
          xcb_res_client_id_value_value_length(it.data) >= 1)
        return *xcb_res_client_id_value_value(it.data);
    return std::nullopt;
  }

  bool HasOwner(xcb_window_t window) {
    auto reply = Reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return false;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get())) != XCB_WINDOW_NONE;
  }

  std::string Title(xcb_window_t window) {
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, window), &name, nullptr)) {
      std::string title(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      if (!title.empty()) return title;
    }
    auto reply = Reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr));
    if (!reply) return {};
    const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(reply.get()));
    int length = xcb_get_property_value_length(reply.get());
    std::string title;
    if (reply->type == XCB_ATOM_STRING) {  // ICCCM: STRING is Latin-1
      for (int i = 0; i < length; ++i) {
        if (bytes[i] < 0x80) {
          title += static_cast<char>(bytes[i]);
        } else {
          title += static_cast<char>(0xC0 | (bytes[i] >> 6));
          title += static_cast<char>(0x80 | (bytes[i] & 0x3F));
        }
      }
    } else if (reply->type == ewmh_.UTF8_STRING) {
      title.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    return title;
  }

  // The window manager's client list; the root's mapped children when no window manager keeps one.
  std::vector<xcb_window_t> TopLevel(bool& managed) {
    std::vector<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t clients;
    managed = xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screen_), &clients, nullptr);
    if (managed) {
      windows.assign(clients.windows, clients.windows + clients.windows_len);
      xcb_ewmh_get_windows_reply_wipe(&clients);
      return windows;
    }
    auto tree = Reply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return windows;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) windows.push_back(children[i]);
    return windows;
  }

  bool Activate(xcb_window_t window) {
    if (!Exists(window)) return false;
    bool managed = false;
    TopLevel(managed);
    if (managed) {
      // Source 2 (a pager): window managers honour it, where focus-stealing rules may hold back
      // an application's own request. An EWMH window manager restores a minimised window too.
      xcb_ewmh_request_change_active_window(&ewmh_, screen_, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                            XCB_CURRENT_TIME, XCB_WINDOW_NONE);
    } else {
      xcb_map_window(connection_, window);
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    // A round trip, so that the requests have reached the server before the connection goes.
    return Reply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)) != nullptr;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmhReady_ = false;
  bool usable_ = false;
  int screen_ = 0;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

bool IsX11Window(uint64_t window) { return window != 0 && window <= 0xFFFFFFFFull; }

// The first units of a title, never cutting a character in two.
std::string LimitTitle(const std::string& title) {
  size_t at = 0, units = 0;
  while (at < title.size()) {
    unsigned char lead = static_cast<unsigned char>(title[at]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t weight = length == 4 ? 2 : 1;
    if (units + weight > kTitleUnits) break;
    units += weight;
    at += std::min(length, title.size() - at);
  }
  return title.substr(0, at);
}

}  // namespace

bool IsWindowOfProcess(uint64_t window, uint32_t processId) {
  if (!IsX11Window(window)) return false;
  return AskDisplay<bool>(
      [=] {
        Display display;
        auto id = static_cast<xcb_window_t>(window);
        return display.usable() && display.Exists(id) && display.ProcessOf(id) == processId;
      },
      false);
}

std::string WindowTitle(uint64_t window) {
  if (!IsX11Window(window)) return {};
  return AskDisplay<std::string>(
      [=] {
        Display display;
        return display.usable() ? LimitTitle(display.Title(static_cast<xcb_window_t>(window))) : std::string();
      },
      {});
}

std::vector<TopLevelWindow> TopLevelWindows() {
  return AskDisplay<std::vector<TopLevelWindow>>(
      [] {
        Display display;
        std::vector<TopLevelWindow> windows;
        if (!display.usable()) return windows;
        bool managed = false;
        for (xcb_window_t id : display.TopLevel(managed)) {
          auto process = display.ProcessOf(id);
          if (!process) continue;
          // A window the manager lists is shown or minimised, which counts as visible (as a
          // minimised window does elsewhere); without a manager only a mapped window is.
          windows.push_back({id, *process, managed || display.IsViewable(id), display.HasOwner(id)});
        }
        return windows;
      },
      {});
}

bool BringWindowToFront(uint64_t window) {
  if (!IsX11Window(window)) return false;
  return AskDisplay<bool>(
      [=] {
        Display display;
        return display.usable() && display.Activate(static_cast<xcb_window_t>(window));
      },
      false);
}

}  // namespace platform
