// Windows: the hubs of a group meet as hidden top-level windows of the class "ZelmoraMCPHubTray"
// + group, each on a thread of its own, titled with the hub's client name; the registered
// message "ZelmoraMCPHubExit" tells one to exit. The icon owner is the holder of the group's named
// mutex, whose name carries a hash of the class name, so that no group name can reach into
// another part of the object namespace.
//
// An exit message carries the sender's own hub window as wParam, and is honoured only when that
// window belongs to a process of this user; the title changes only by the hub's own hand.
#include "platform/hub_group.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

constexpr UINT kTitleChangedMessage = WM_APP + 10;
constexpr UINT kWithdrawMessage = WM_APP + 11;
// How long a withdrawal waits for the window's thread to let the window go.
constexpr DWORD kWithdrawLimitMs = 1000;
constexpr int kClassNameUnits = 256;
constexpr int kTitleUnits = 256;

UINT ExitMessage() {
  static const UINT id = ::RegisterWindowMessageW(L"ZelmoraMCPHubExit");
  return id;
}

// This hub's own window, which its exit messages name as their sender.
std::atomic<HWND> ownHubWindow{nullptr};

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string HexOf(uint64_t value) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return hex;
}

std::vector<unsigned char> UserOfProcess(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

// False when either process's user cannot be read.
bool RunsAsThisUser(DWORD processId) {
  if (processId == 0) return false;
  if (processId == ::GetCurrentProcessId()) return true;
  static const std::vector<unsigned char> mine = UserOfProcess(::GetCurrentProcess());
  if (mine.empty()) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  auto theirs = UserOfProcess(process);
  ::CloseHandle(process);
  if (theirs.empty()) return false;
  const auto* a = reinterpret_cast<const TOKEN_USER*>(mine.data());
  const auto* b = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  return ::EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

DWORD ProcessOfWindow(HWND window) {
  DWORD processId = 0;
  if (window == nullptr || !::IsWindow(window)) return 0;
  if (::GetWindowThreadProcessId(window, &processId) == 0) return 0;
  return processId;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[kClassNameUnits] = {};
  int units = ::GetClassNameW(window, name, kClassNameUnits);
  return units > 0 ? std::wstring(name, static_cast<size_t>(units)) : std::wstring();
}

std::string EntryNameOf(HWND window) { return HexOf(reinterpret_cast<uintptr_t>(window)); }

HWND WindowOfEntry(const std::string& entry) {
  if (entry.empty() || entry.size() > 16) return nullptr;
  uint64_t value = 0;
  for (char c : entry) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return nullptr;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}

class WindowsHubEntry final : public HubEntry {
 public:
  WindowsHubEntry(std::wstring className, TitleProvider title, ExitHandler onExit)
      : className_(std::move(className)), title_(std::move(title)), onExit_(std::move(onExit)) {}

  // Runs the window's thread; the future tells whether the window was made.
  bool Start() {
    auto made = std::make_shared<std::promise<HWND>>();
    auto window = made->get_future();
    std::thread([this, made] { Serve(*made); }).detach();
    if (window.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    window_ = window.get();
    if (window_ == nullptr) return false;
    name_ = EntryNameOf(window_);
    ownHubWindow = window_;
    return true;
  }

  const std::string& Name() const override { return name_; }

  // The window is gone before this returns (or a second has passed): a hub on its way out ends
  // its process right after, and its window thread is then never caught inside the window's
  // destruction. Requests already queued before the withdrawal are still answered first.
  void Withdraw() override {
    if (withdrawn_.exchange(true)) return;
    if (::GetWindowThreadProcessId(window_, nullptr) == ::GetCurrentThreadId()) {
      ::DestroyWindow(window_);  // the exit request itself, handled on the window's thread
      return;
    }
    if (::PostMessageW(window_, kWithdrawMessage, 0, 0) && gone_ != nullptr)
      (void)::WaitForSingleObject(gone_, kWithdrawLimitMs);
  }

  void TitleChanged() override { ::PostMessageW(window_, kTitleChangedMessage, 0, 0); }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsHubEntry*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == ExitMessage()) {
        self->OnExitMessage(reinterpret_cast<HWND>(wParam));
        return 0;
      }
      if (message == kTitleChangedMessage) {
        ::SetWindowTextW(window, windows::Widen(self->title_()).c_str());
        return 0;
      }
      // The title is the hub's own: changed only on this thread, from the title provider. A
      // WM_SETTEXT sent from elsewhere (another program of the desktop) is refused.
      if (message == WM_SETTEXT && ::InSendMessage()) return FALSE;
      if (message == kWithdrawMessage) {
        ::DestroyWindow(window);
        return 0;
      }
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  // Any process of the desktop can post to any window: the message counts only when the window
  // it names as its sender is a window of this user's processes.
  void OnExitMessage(HWND sender) {
    if (!RunsAsThisUser(ProcessOfWindow(sender))) return;
    onExit_();
  }

  void Serve(std::promise<HWND>& made) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className_.c_str();
    ::RegisterClassExW(&windowClass);  // already registered by an earlier entry of this process: fine
    (void)ExitMessage();
    // A top-level window (never shown) so that other hubs find it by enumeration.
    HWND window = ::CreateWindowExW(0, className_.c_str(), windows::Widen(title_()).c_str(), 0, 0, 0, 0, 0, nullptr,
                                    nullptr, instance, this);
    made.set_value(window);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
      if (!::IsWindow(window)) break;
    }
    if (gone_ != nullptr) ::SetEvent(gone_);
  }

  std::wstring className_;
  TitleProvider title_;
  ExitHandler onExit_;
  HWND window_ = nullptr;
  std::string name_;
  std::atomic<bool> withdrawn_{false};
  // Set once the window's thread has let its window go; never closed (the entry lives until the
  // process ends).
  HANDLE gone_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

struct EnumerationOfClass {
  std::wstring className;
  std::vector<HWND> windows;
};

BOOL CALLBACK CollectOfClass(HWND window, LPARAM context) {
  auto* of = reinterpret_cast<EnumerationOfClass*>(context);
  if (ClassOf(window) == of->className) of->windows.push_back(window);
  return TRUE;
}

}  // namespace

std::optional<std::string> GroupFolder(const std::string& className) {
  return "Local\\ZelmoraMCPHubTray-" + HexOf(Fnv1a64(className));
}

std::unique_ptr<HubEntry> HubEntry::Publish(const std::string& className, TitleProvider title, ExitHandler onExit) {
  auto entry = std::make_unique<WindowsHubEntry>(windows::Widen(className), std::move(title), std::move(onExit));
  // The thread refers to the entry until the process ends: it is never destroyed when published.
  if (!entry->Start()) {
    (void)entry.release();
    return nullptr;
  }
  return entry;
}

std::vector<GroupHub> ListGroupHubs(const std::string& className, std::chrono::milliseconds) {
  EnumerationOfClass of{windows::Widen(className), {}};
  ::EnumWindows(CollectOfClass, reinterpret_cast<LPARAM>(&of));
  // A new window goes to the top of the order: the last one enumerated is the oldest.
  std::reverse(of.windows.begin(), of.windows.end());
  std::vector<GroupHub> hubs;
  for (HWND window : of.windows) {
    DWORD processId = ProcessOfWindow(window);
    if (!RunsAsThisUser(processId)) continue;
    wchar_t title[kTitleUnits] = {};
    int units = ::GetWindowTextW(window, title, kTitleUnits);
    hubs.push_back(GroupHub{EntryNameOf(window), processId,
                            units > 0 ? windows::Narrow(std::wstring_view(title, static_cast<size_t>(units))) : ""});
  }
  return hubs;
}

std::vector<std::string> GroupHubEntries(const std::string& className) {
  // Every window of the group is listed whether its hub runs or not: a posted message waits in
  // the queue of a hub that cannot take it now.
  std::vector<std::string> entries;
  for (const auto& hub : ListGroupHubs(className, std::chrono::milliseconds(0))) entries.push_back(hub.entry);
  return entries;
}

bool TellHubToExit(const std::string& className, const std::string& entry, std::chrono::milliseconds limit) {
  HWND window = WindowOfEntry(entry);
  if (window == nullptr || !::IsWindow(window) || ClassOf(window) != windows::Widen(className)) return false;
  if (!::PostMessageW(window, ExitMessage(), reinterpret_cast<WPARAM>(ownHubWindow.load()), 0)) return false;
  // The confirmation is the window's end, with its process.
  auto deadline = std::chrono::steady_clock::now() + limit;
  DWORD pause = 1;
  while (::IsWindow(window)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 50);
  }
  return true;
}

GroupLockResult WaitForGroupLock(const std::string& className) {
  auto name = windows::Widen(*GroupFolder(className));
  // Not inheritable, never closed: held from the wait's return until the process ends, by the
  // thread that waited (a Windows mutex belongs to a thread, so that thread must live as long).
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return GroupLockResult::Failed;
  DWORD result = ::WaitForSingleObject(mutex, INFINITE);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? GroupLockResult::Acquired : GroupLockResult::Failed;
}

}  // namespace platform
