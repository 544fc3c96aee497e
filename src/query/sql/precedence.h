// The one precedence table of the dialect. The parser climbs it and the
// renderer reads it to decide where an operand needs parentheses, so both
// always agree on how tightly each form binds.
#pragma once

#include <string_view>

#include "query/sql/ast.h"

namespace korvane::query::sql {

// Binding strength of each form, loosest first. The parser climbs this table
// and the renderer writes an operand in parentheses when it binds more loosely
// than its position needs, so both read it from here:
//
//   OR
//   AND
//   NOT x                                       (prefix)
//   x IS [NOT] NULL/TRUE/FALSE/UNKNOWN, x IS [NOT] DISTINCT FROM y
//   = <> != < <= > >=, and x op ANY/ALL/SOME (...)
//   [NOT] BETWEEN, [NOT] IN, [NOT] LIKE/ILIKE/SIMILAR TO
//   ||
//   |
//   #                                           (bitwise exclusive or)
//   &
//   << >>
//   + -
//   * / %
//   - + ~ x                                     (prefix)
//   x::t, x COLLATE c, x[i], x[i:j], (x).f      (postfix, read left to right)
//
// Every binary operator groups to the left: a - b - c is (a - b) - c. A
// predicate's operands (BETWEEN's bounds, LIKE's pattern) bind at least as
// tightly as ||.
enum Precedence : int {
  kOr = 1,
  kAnd,
  kNot,
  kIs,
  kCompare,
  kPredicate,
  kConcat,
  kBitOr,
  kBitXor,
  kBitAnd,
  kShift,
  kAdditive,
  kMultiplicative,
  kPrefix,
  kPostfix,
  kPrimary,
};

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

}  // namespace korvane::query::sql
