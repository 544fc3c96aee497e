#include "sql/words.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"

namespace korvane::sql {
namespace {

// Sorted, upper case: the clause and operator words of the dialect and the
// other words SQL reserves for statements, so that a name spelled like one is
// always quoted and can never be read as a keyword. SOME, BOTH, LEADING,
// TRAILING, COLLATE, ARRAY and SYMMETRIC are here because they change how the words after them
// are read (a = SOME (...), TRIM(LEADING ...), a COLLATE c).
constexpr std::array<std::string_view, 74> kReserved = {
    "ALL",    "ALTER",     "AND",       "ANY",     "ARRAY",    "AS",         "ASC",     "BETWEEN", "BOTH",    "BY",
    "CASE",   "CAST",      "CHECK",     "COLLATE", "COLUMN",   "CONSTRAINT", "CREATE",  "CROSS",   "CURRENT", "DEFAULT",
    "DELETE", "DESC",      "DISTINCT",  "DROP",    "ELSE",     "END",        "ESCAPE",  "EXCEPT",  "EXISTS",  "FALSE",
    "FETCH",  "FOR",       "FOREIGN",   "FROM",    "FULL",     "GRANT",      "GROUP",   "HAVING",  "ILIKE",   "IN",
    "INNER",  "INSERT",    "INTERSECT", "INTO",    "IS",       "JOIN",       "LEADING", "LIKE",    "LIMIT",   "NATURAL",
    "NOT",    "NULL",      "OFFSET",    "ON",      "OR",       "ORDER",      "OUTER",   "PRIMARY", "SELECT",  "SET",
    "SOME",   "SYMMETRIC", "TABLE",     "THEN",    "TRAILING", "TRUE",       "UNION",   "UPDATE",  "USING",   "VALUES",
    "WHEN",   "WHERE",     "WINDOW",    "WITH",
};

}  // namespace

bool is_simple_identifier(std::string_view text) {
  if (text.empty() || !(ascii::is_alpha(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return ascii::is_alpha(c) || ascii::is_digit(c) || c == '_'; });
}

bool is_reserved_word(std::string_view text) {
  if (text.size() > 16) return false;  // longer than any reserved word
  return std::binary_search(kReserved.begin(), kReserved.end(), ascii::uppered(text));
}

}  // namespace korvane::sql
