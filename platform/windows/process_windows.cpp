// Windows: the top-level windows of the desktop, their processes and titles, and activation.
#include "platform/process_windows.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

HWND WindowOf(uint64_t window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

// EnumWindows calls this once per top-level window; `into` carries the address of the caller's
// vector, and returning FALSE would end the enumeration early.
BOOL CALLBACK CollectWindow(HWND window, LPARAM into) {
  DWORD processId = 0;
  ::GetWindowThreadProcessId(window, &processId);
  auto* windows = reinterpret_cast<std::vector<TopLevelWindow>*>(into);
  windows->push_back(TopLevelWindow{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)), processId,
                                    ::IsWindowVisible(window) != FALSE, ::GetWindow(window, GW_OWNER) != nullptr});
  return TRUE;
}

}  // namespace

bool IsWindowOfProcess(uint64_t window, uint32_t processId) {
  HWND handle = WindowOf(window);
  if (handle == nullptr || !::IsWindow(handle)) return false;
  DWORD owner = 0;
  // The window can be destroyed after the IsWindow check; the zero thread id then gives false,
  // where comparing the untouched owner would match a processId of 0.
  if (::GetWindowThreadProcessId(handle, &owner) == 0) return false;
  return owner == processId;
}

std::string WindowTitle(uint64_t window) {
  wchar_t title[512] = {};
  // The 512 units include the terminator, so a longer title is cut to 511; zero means an empty
  // title or a failure alike.
  int units = ::GetWindowTextW(WindowOf(window), title, 512);
  if (units <= 0) return {};
  return windows::Narrow(std::wstring_view(title, static_cast<size_t>(units)));
}

std::vector<TopLevelWindow> TopLevelWindows() {
  std::vector<TopLevelWindow> windows;
  ::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

bool BringWindowToFront(uint64_t window) {
  HWND handle = WindowOf(window);
  if (!::IsWindow(handle)) return false;
  // Activation alone leaves a minimized window minimized, so it is restored first.
  if (::IsIconic(handle)) ::ShowWindow(handle, SW_RESTORE);
  // Windows may refuse the foreground change, which gives false even for a valid window.
  return ::SetForegroundWindow(handle) != FALSE;
}

}  // namespace platform
