// Windows: the tray thread's message loop, and the notification-area icon with its popup menu.
// The loop's work arrives at a message-only window; the icon belongs to a hidden top-level window
// (a message-only one would miss the shell's "TaskbarCreated" broadcast), which adds the icon
// again whenever the shell restarts. A click asks for a fresh menu, keeps serving messages until
// it comes (a few seconds at most) and tracks it at the cursor.
#include "platform/status_icon.h"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "platform/windows/wide_text.h"

namespace platform {

char MenuMnemonicMarker() { return '&'; }

namespace {

constexpr UINT kPostedWorkMessage = WM_APP + 20;
constexpr UINT kQuitMessage = WM_APP + 21;
constexpr UINT kIconCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr auto kFreshMenuWait = std::chrono::seconds(3);
constexpr wchar_t kLoopClass[] = L"ZelmoraMCPHubTrayLoop";
constexpr wchar_t kIconClass[] = L"ZelmoraMCPHubTrayIcon";

void RegisterClassOnce(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = name;
  ::RegisterClassExW(&windowClass);  // a second registration fails harmlessly
}

}  // namespace

struct TrayLoop::Impl {
  HWND window = nullptr;
  std::mutex lock;
  std::deque<std::function<void()>> posted;  // guarded by lock

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kPostedWorkMessage) {
      self->RunPosted();
      return 0;
    }
    if (message == kQuitMessage) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  void RunPosted() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (posted.empty()) return;
        work = std::move(posted.front());
        posted.pop_front();
      }
      work();
    }
  }
};

TrayLoop::TrayLoop() : impl_(std::make_unique<Impl>()) {
  RegisterClassOnce(kLoopClass, Impl::Procedure);
  impl_->window = ::CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), impl_.get());
}

TrayLoop::~TrayLoop() {
  if (impl_->window != nullptr) ::DestroyWindow(impl_->window);
}

void TrayLoop::Run() {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void TrayLoop::Quit() { ::PostMessageW(impl_->window, kQuitMessage, 0, 0); }

void TrayLoop::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->posted.push_back(std::move(work));
  }
  ::PostMessageW(impl_->window, kPostedWorkMessage, 0, 0);
}

namespace {

// An icon from images of the look: the one closest to the size asked, as a 32-bit colour icon.
HICON IconFromImages(const std::vector<IconImage>& images, int size) {
  const IconImage* best = nullptr;
  for (const auto& image : images) {
    if (image.size <= 0 || image.argb.size() != static_cast<size_t>(image.size) * image.size * 4) continue;
    if (best == nullptr || std::abs(image.size - size) < std::abs(best->size - size)) best = &image;
  }
  if (best == nullptr) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = best->size;
  header.bV5Height = -best->size;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* pixels = static_cast<uint32_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(best->size) * best->size; ++i) {
    const uint8_t* p = &best->argb[i * 4];
    pixels[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  HBITMAP mask = ::CreateBitmap(best->size, best->size, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  ::DeleteObject(mask);
  return icon;
}

// Icon resource 1 of the executable at the small-icon size; the look's images where the
// resource is missing, the system's application icon where both fail.
HICON LoadHubIcon(const StatusIconLook& look) {
  int width = ::GetSystemMetrics(SM_CXSMICON), height = ::GetSystemMetrics(SM_CYSMICON);
  auto* icon = static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
  if (icon == nullptr) icon = IconFromImages(look.images, width);
  if (icon == nullptr) icon = ::LoadIconW(nullptr, IDI_APPLICATION);
  return icon;
}

HMENU MenuOf(const MenuNode& node) {
  HMENU menu = ::CreatePopupMenu();
  for (const auto& child : node.children) {
    if (child.separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else if (!child.children.empty()) {
      // A submenu belongs to its parent once appended: destroying the root destroys it too.
      ::AppendMenuW(menu, MF_POPUP | (child.enabled ? 0 : MF_GRAYED), reinterpret_cast<UINT_PTR>(MenuOf(child)),
                    windows::Widen(child.label).c_str());
    } else {
      ::AppendMenuW(menu, MF_STRING | (child.enabled ? 0 : MF_GRAYED), static_cast<UINT_PTR>(child.id),
                    windows::Widen(child.label).c_str());
    }
  }
  return menu;
}

class WindowsStatusIcon final : public StatusIcon {
 public:
  WindowsStatusIcon(const StatusIconLook& look, MenuNode menu, Handlers handlers)
      : tooltip_(windows::Widen(look.tooltip)), menu_(std::move(menu)), handlers_(std::move(handlers)) {
    icon_ = LoadHubIcon(look);
  }

  bool Create() {
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    RegisterClassOnce(kIconClass, Procedure);
    window_ = ::CreateWindowExW(0, kIconClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return false;
    AddIcon();
    return true;
  }

  void SetMenu(MenuNode menu) override {
    menu_ = std::move(menu);
    freshMenu_ = true;
  }

  void Remove() override {
    std::lock_guard<std::mutex> guard(lock_);
    removed_ = true;
    // Held across the shell's call, so the icon is never added after its removal.
    if (added_) {
      NOTIFYICONDATAW data = Data();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
  }

  std::string BusName() const override { return {}; }

 private:
  NOTIFYICONDATAW Data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  void AddIcon() {
    std::lock_guard<std::mutex> guard(lock_);
    if (removed_) return;
    NOTIFYICONDATAW data = Data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconCallbackMessage;
    data.hIcon = icon_;
    wcsncpy(data.szTip, tooltip_.c_str(), ARRAYSIZE(data.szTip) - 1);
    // A failure (no shell yet) is made good by the next "TaskbarCreated".
    ::Shell_NotifyIconW(NIM_ADD, &data);
    added_ = true;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsStatusIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    if (message == self->taskbarCreated_ && message != 0) {
      self->AddIcon();
      return 0;
    }
    if (message == kIconCallbackMessage) {
      if (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP) {
        self->ShowMenu();
        return 0;
      }
      return ::DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_COMMAND && HIWORD(wParam) == 0) {
      // A command of the menu sent to the window (Exit all is id 1).
      self->Choose(LOWORD(wParam));
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  void Choose(int id) {
    if (id != 0 && handlers_.chosen) handlers_.chosen(id);
  }

  // Serves this thread's messages until the fresh menu has come or the wait is over.
  void WaitForFreshMenu() {
    auto deadline = std::chrono::steady_clock::now() + kFreshMenuWait;
    while (!freshMenu_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          ::PostQuitMessage(static_cast<int>(message.wParam));
          return;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
  }

  void ShowMenu() {
    if (showing_) return;  // a second click while the first menu is being made
    showing_ = true;
    freshMenu_ = false;
    if (handlers_.menuAboutToShow) handlers_.menuAboutToShow();
    WaitForFreshMenu();
    HMENU menu = MenuOf(menu_);
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::SetForegroundWindow(window_);
    int id = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window_,
                              nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    showing_ = false;
    Choose(id);
  }

  std::wstring tooltip_;
  MenuNode menu_;
  Handlers handlers_;
  HICON icon_ = nullptr;
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool freshMenu_ = false;
  bool showing_ = false;
  std::mutex lock_;
  bool removed_ = false;  // guarded by lock_
  bool added_ = false;    // guarded by lock_
};

}  // namespace

// The shell's notification area is there for every process of the desktop; when the shell is not
// running yet, the icon comes with its TaskbarCreated broadcast.
bool StatusIcon::CanShow() { return true; }

// The icon is added to the shell whenever it is there, and again at each TaskbarCreated.
bool StatusIcon::WaitForHost(const std::function<void()>&) { return true; }

std::unique_ptr<StatusIcon> StatusIcon::Show(TrayLoop&, const StatusIconLook& look, MenuNode menu, Handlers handlers) {
  auto icon = std::make_unique<WindowsStatusIcon>(look, std::move(menu), std::move(handlers));
  if (!icon->Create()) return nullptr;
  return icon;
}

}  // namespace platform
