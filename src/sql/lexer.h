// The lexer of the dialect: a text in tokens (words, quoted names, numbers,
// strings, symbols), comments and white space dropped. It splits the text as
// PostgreSQL's scanner does (nested block comments, U&'...' with UESCAPE, one
// operator per run of operator characters, `$` inside words) and refuses what
// it would split otherwise, an operator that is not the dialect's and NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sql/ast.h"

namespace korvane::sql {

struct Token {
  enum Kind { End, Word, QuotedIdent, NumberLit, StringLit, Symbol };
  Kind kind;
  std::string text;  // a word as written, an unescaped quoted text (U&... decoded), a number, or the symbol
  std::size_t offset;
  String::Kind string_kind = String::Plain;  // of a StringLit
};

// The tokens of `text`, ended by one End token.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text);

}  // namespace korvane::sql
