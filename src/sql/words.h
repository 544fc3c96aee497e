// The words of the dialect: which names SQL reserves, which names need no
// quotes, and the character classes the lexer, the parser and the renderer
// share.
#pragma once

#include <string>
#include <string_view>

#include "core/ascii.h"

namespace korvane::sql {

// ASCII letter or `_`, then ASCII letters, digits or `_`; never empty.
bool is_simple_identifier(std::string_view text);
// Compared without regard to case.
bool is_reserved_word(std::string_view text);

// Unquoted words may hold any non-ASCII character; the text is checked for
// UTF-8 as a whole before it is split. A `$` inside a word is part of it, so
// `date$x$1$x$` is one name, never a type and a dollar-quoted string.
inline bool word_start(char c) { return ascii::is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
inline bool word_part(char c) { return word_start(c) || ascii::is_digit(c) || c == '$'; }

}  // namespace korvane::sql
