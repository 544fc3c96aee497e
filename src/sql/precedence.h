// The one precedence table of the dialect. The parser climbs it and the
// renderer reads it to decide where an operand needs parentheses, so both
// always agree on how tightly each form binds.
#pragma once

#include <string_view>

#include "sql/ast.h"

namespace korvane::sql {

// Binding strength of each form, loosest first: PostgreSQL's, the reference
// reading of the dialect. The parser climbs this table and the renderer
// writes an operand in parentheses when it binds more loosely than its
// position needs, so both read it from here:
//
//   OR
//   AND
//   NOT x                                       (prefix)
//   x IS [NOT] NULL/TRUE/FALSE/UNKNOWN, x IS [NOT] DISTINCT FROM y
//   = <> != < <= > >=, and x op ANY/ALL/SOME (...)
//   [NOT] BETWEEN, [NOT] IN, [NOT] LIKE/ILIKE/SIMILAR TO
//   || | # & << >> ~ ~* !~ !~* -> ->>, and ~ x  (one level for all of them)
//   + -
//   * / %
//   x AT TIME ZONE z
//   x COLLATE c
//   - + x                                       (prefix)
//   x::t, x[i], x[i:j], (x).f                   (postfix, read left to right)
//
// Binary operators group to the left: a - b - c is (a - b) - c. The IS,
// comparison and predicate levels do not group at all: a = b = c has no
// reading, so a comparison inside a comparison is always in parentheses.
// A prefix operator takes as its operand everything that binds more tightly
// than itself, whatever stands before it: a * ~b + c is a * (~(b + c)).
enum Precedence : int {
  kOr = 1,
  kAnd,
  kNot,
  kIs,
  kCompare,
  kPredicate,
  kOperator,
  kAdditive,
  kMultiplicative,
  kAtTimeZone,
  kCollate,
  kSign,
  kPostfix,
  kPrimary,
};

// True for the levels that do not group: both operands need a tighter level.
bool non_associative(int level);

// The level of a binary operator, and of the form at the top of a tree.
int precedence(BinaryOp op);
int precedence(const Expr& e);

// The operators written as text, with the word or symbol of each.
struct OperatorText {
  std::string_view text;
  BinaryOp op;
  bool word;
};

const OperatorText* find_operator(std::string_view upper_word_or_symbol, bool word);
std::string_view op_text(BinaryOp op);

}  // namespace korvane::sql
