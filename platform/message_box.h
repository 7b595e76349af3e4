// A modal message to the user of the desktop.
#pragma once
#include <string>

namespace platform {

enum class MessageIcon { Information, Warning };

// Shows title and text as plain text with an OK button and returns when the user has closed it.
// Where no dialog can be shown, the title and the text go to the error stream.
// May run on several threads at once.
void ShowMessageBox(const std::string& title, const std::string& text, MessageIcon icon);

// Closes every message box still open (a box belongs to the hub and goes when it ends).
void CloseMessageBoxes();

}  // namespace platform
