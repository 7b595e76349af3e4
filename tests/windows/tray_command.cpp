// A test peer on the Windows side of the tray tests: what another program of the desktop can do
// to the hubs' windows.
//   tray_command titles <class>     prints the title of every window of the class, one a line
//   tray_command bare-exit <class>  sends "ZelmoraMCPHubExit" with no sender window to each of
//                                   them, and returns once each has handled it
//   tray_command exit-all           sends the icon owner's window the menu's Exit all command
//   tray_command command <id>       sends it the menu command of that id (3: About)
//   tray_command close-box <title>  waits (up to a minute) for a message box of that title, prints
//                                   its text and presses its OK button
// Exit code 0 when at least one window was found, 1 otherwise, 2 on a wrong command line.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Search {
  std::wstring className;
  std::vector<HWND> windows;
};

BOOL CALLBACK Collect(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  wchar_t name[256] = {};
  if (::GetClassNameW(window, name, 256) > 0 && search->className == name) search->windows.push_back(window);
  return TRUE;
}

std::vector<HWND> WindowsOfClass(const std::wstring& className) {
  Search search{className, {}};
  ::EnumWindows(Collect, reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

std::string Narrow(const wchar_t* text) {
  static char out[16384];
  out[0] = '\0';
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring command = argv[1];
  if (command == L"exit-all" || (command == L"command" && argc >= 3)) {
    WORD id = command == L"exit-all" ? 1 : static_cast<WORD>(_wtoi(argv[2]));
    auto windows = WindowsOfClass(L"ZelmoraMCPHubTrayIcon");
    for (HWND window : windows) ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    return windows.empty() ? 1 : 0;
  }
  if (argc < 3) return 2;
  if (command == L"close-box") {
    // A message box is a dialog of the class "#32770"; its text is the static control 0xFFFF.
    for (int tries = 0; tries < 3000; ++tries) {
      HWND box = ::FindWindowW(L"#32770", argv[2]);
      if (box != nullptr) {
        wchar_t text[4096] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 4096);
        std::printf("%s\n", Narrow(text).c_str());
        std::fflush(stdout);
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return 0;
      }
      ::Sleep(20);
    }
    return 1;
  }
  auto windows = WindowsOfClass(argv[2]);
  if (command == L"titles") {
    for (HWND window : windows) {
      wchar_t title[256] = {};
      ::GetWindowTextW(window, title, 256);
      std::printf("%s\n", Narrow(title).c_str());
    }
  } else if (command == L"bare-exit") {
    UINT exitMessage = ::RegisterWindowMessageW(L"ZelmoraMCPHubExit");
    DWORD_PTR ignored;
    for (HWND window : windows) ::SendMessageTimeoutW(window, exitMessage, 0, 0, SMTO_ABORTIFHUNG, 10000, &ignored);
  } else {
    return 2;
  }
  std::fflush(stdout);
  return windows.empty() ? 1 : 0;
}
