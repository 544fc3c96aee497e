// The SQL text of a table scan: SELECT columns FROM table WHERE filter LIMIT n,
// composed as a syntax tree and rendered, so that no argument is pasted into
// the statement as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sql/ast.h"

namespace korvane::sql {

struct ScanSqlError {
  enum class Kind { EmptyColumnList, InvalidFilter };
  Kind kind;

  // "Empty column list", "Invalid SQL filter"
  std::string_view text() const;
};

struct ScanArguments {
  std::string_view table;
  std::optional<std::string_view> ns;
  std::optional<std::span<const std::string>> columns;  // absent: `*`
  std::optional<std::string_view> filters;
  std::optional<std::uint64_t> limit;
};

// Logs "built SQL query" (DEBUG, field `sql`) with the text it returns.
Result<std::string, ScanSqlError> build_scan_sql(const ScanArguments& args);

// The filter's expression, or null when the text is not exactly one
// expression: a parse error, several items, an alias, a clause after it.
sql::ExprPtr parse_filter_expression(std::string_view filters);

}  // namespace korvane::sql
