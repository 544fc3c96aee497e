// The parser of the dialect: SELECT statements and their expressions, read
// into the tree of sql/ast.h. Filters typed by users come through here, so it
// bounds its depth and work, and refuses any text it does not fully understand.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "sql/ast.h"

namespace korvane::sql {

// Statements separated by `;`. The text must be UTF-8.
Result<std::vector<Statement>, ParseError> parse_statements(std::string_view text);

}  // namespace korvane::sql
