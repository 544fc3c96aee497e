// The words of the dialect: which names SQL reserves, which names need no
// quotes, and the character classes the lexer, the parser and the renderer
// share.
#pragma once

#include <string>
#include <string_view>

namespace korvane::sql {

// ASCII letter or `_`, then ASCII letters, digits or `_`; never empty.
bool is_simple_identifier(std::string_view text);
// Compared without regard to case.
bool is_reserved_word(std::string_view text);

inline bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Unquoted words may hold any non-ASCII character; the text is checked for
// UTF-8 as a whole before it is split. A `$` inside a word is part of it, so
// `date$x$1$x$` is one name, never a type and a dollar-quoted string.
inline bool word_start(char c) { return ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
inline bool word_part(char c) { return word_start(c) || ascii_digit(c) || c == '$'; }

std::string upper_text(std::string_view text);

}  // namespace korvane::sql
