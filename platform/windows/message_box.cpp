// Windows: a message box of the desktop; where none can be shown (no interactive desktop), the
// title and the text go to the error stream.
#include "platform/message_box.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/windows/wide_text.h"

namespace platform {

void ShowMessageBox(const std::string& title, const std::string& text, MessageIcon icon) {
  UINT style = MB_OK | MB_SETFOREGROUND | MB_TOPMOST |
               (icon == MessageIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION);
  if (::MessageBoxW(nullptr, windows::Widen(text).c_str(), windows::Widen(title).c_str(), style) != 0) return;
  WriteStandardError(title + "\n" + text + "\n");
}

// A box is a window of the hub's own threads: it goes with the process.
void CloseMessageBoxes() {}

}  // namespace platform
