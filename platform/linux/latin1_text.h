// Linux only: text for a program that draws its bytes as Latin-1 (xmessage).
#pragma once
#include <string>

namespace platform::linux_text {

// The UTF-8 text as Latin-1 bytes when every character of it has one; otherwise the whole text in
// ASCII, each other character by a stand-in ("(c)" for the copyright sign, "e" for e acute, "?"
// where none reads well), so that one text never mixes the two. Bytes that are not UTF-8 read
// as "?".
std::string TextForLatin1Program(const std::string& utf8);

}  // namespace platform::linux_text
