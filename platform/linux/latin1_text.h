// Linux only: the text services of the platform layer, which includes nothing above it: the check
// of UTF-8 read from a file, and text for a program that draws its bytes as Latin-1 (xmessage).
#pragma once
#include <cstddef>
#include <string>

namespace platform::linux_text {

// The UTF-8 text as Latin-1 bytes when every character of it has one; otherwise the whole text in
// ASCII, each other character by a stand-in ("(c)" for the copyright sign, "e" for e acute, "?"
// where none reads well), so that one text never mixes the two. Bytes that are not UTF-8 read
// as "?".
std::string TextForLatin1Program(const std::string& utf8);

// The single-byte text with each of its lines broken at spaces into lines of at most `width`
// characters, for a program that does not wrap (xmessage draws each line as one, however wide).
// A word longer than the width stands alone on its line, whole (an address must stay one);
// the text's own line breaks stay, and the spaces where a line is broken go.
std::string WrapLines(const std::string& text, size_t width);
// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsWellFormedUtf8(const std::string& bytes);

// Equality ignoring the case of ASCII letters only.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b);

}  // namespace platform::linux_text
