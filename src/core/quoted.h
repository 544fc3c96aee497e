// The quoted form of a text, as status texts and debug texts show it.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Between double quotes: a backslash before `"` and `\`, the escapes \0, \t,
// \r and \n, and \u{hex} for characters that are not printable or that
// extend a grapheme (Grapheme_Extend). Bytes that are not UTF-8 are read as U+FFFD.
std::string quoted(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvane
