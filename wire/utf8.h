// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. Below every
// subsystem, since the strict JSON edges check with it; trace/text.h offers it to the rest.
//
// Thread contract: pure functions; any thread.
#pragma once
#include <cstddef>
#include <string_view>

namespace wire {

// Length of the valid UTF-8 sequence at p (1 to 4, of the left bytes), its code point in
// *codePoint; 0 when no valid sequence starts there.
size_t Utf8SequenceLength(const unsigned char* p, size_t left, char32_t* codePoint);

bool IsValidUtf8(std::string_view bytes);

// The UTF-16 code unit that the JSON escape \uXXXX at text[at] (its backslash) names; -1 when no
// such escape is there.
int EscapedUtf16Unit(std::string_view text, size_t at);

}  // namespace wire
