// SQL syntax trees of the generic dialect: a parser for SELECT statements and
// their expressions, and the renderer that writes a tree back as one line of
// text. Filters typed by users come through here, so the parser bounds its
// depth and work, and refuses any text it does not fully understand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace korvane::query::sql {

// One name. The renderer writes it between double quotes when `quoted` is on
// or when its text is a reserved word.
struct Ident {
  std::string text;
  bool quoted = false;
};

// A possibly qualified name: schema.table, table.column, a.b.c.
using Name = std::vector<Ident>;

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class BinaryOp {
  Or,
  And,
  Eq,
  NotEq,
  NotEqBang,
  Lt,
  LtEq,
  Gt,
  GtEq,  // NotEq is `<>`, NotEqBang `!=`
  Concat,
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
};
enum class UnaryOp { Not, Minus, Plus };
enum class IsValue { Null, True, False };

struct Column {
  Name name;
};
struct Wildcard {
  Name qualifier;
};  // `*` or `t.*`: a select item or the argument of count(*)
struct Number {
  std::string text;
};  // unsigned, as written
struct String {
  std::string value;
};
struct Boolean {
  bool value;
};
struct Null {};
struct Unary {
  UnaryOp op;
  ExprPtr operand;
};
struct Binary {
  BinaryOp op;
  ExprPtr left, right;
};
struct IsCheck {
  ExprPtr operand;
  bool negated;
  IsValue value;
};
struct InList {
  ExprPtr operand;
  bool negated;
  std::vector<ExprPtr> list;
};
struct Between {
  ExprPtr operand;
  bool negated;
  ExprPtr low, high;
};
struct Like {
  ExprPtr operand;
  bool negated, ilike;
  ExprPtr pattern, escape;
};  // escape may be null
struct Case {
  struct When {
    ExprPtr condition, result;
  };
  ExprPtr operand;  // null for the searched form
  std::vector<When> whens;
  ExprPtr otherwise;  // null without ELSE
};
struct Cast {
  ExprPtr operand;
  std::string type;
};  // type as one text: "DECIMAL(10,2)"
struct Function {
  Name name;
  bool distinct;
  std::vector<ExprPtr> args;
};

struct Expr {
  std::variant<Column, Wildcard, Number, String, Boolean, Null, Unary, Binary, IsCheck, InList, Between, Like, Case,
               Cast, Function>
      node;
};

enum class Quantifier { None, All, Distinct };

struct SelectItem {
  ExprPtr expr;
  std::optional<Ident> alias;
};

struct Select {
  Quantifier quantifier = Quantifier::None;
  std::vector<SelectItem> items;
  std::vector<Name> from;
  ExprPtr where;  // null without WHERE
  ExprPtr limit;  // null without LIMIT
};

enum class SetOp { Union, Intersect, Except };

// `SELECT ... UNION [ALL] SELECT ...`: the first select, then each operator and its select.
struct Compound {
  Select first;
  struct Part {
    SetOp op;
    Quantifier quantifier;
    Select select;
  };
  std::vector<Part> rest;
};

using Statement = std::variant<Select, Compound>;

struct ParseError {
  std::string message;  // "expected an expression", "expression nested too deeply", ...
  std::size_t offset;   // byte offset into the parsed text
};

// Statements separated by `;`. The text must be UTF-8.
Result<std::vector<Statement>, ParseError> parse_statements(std::string_view text);

std::string render(const Statement& statement);
std::string render(const Expr& expr);

// ASCII letter or `_`, then ASCII letters, digits or `_`; never empty.
bool is_simple_identifier(std::string_view text);
// Compared without regard to case.
bool is_reserved_word(std::string_view text);

}  // namespace korvane::query::sql
