// The syntax tree of the generic SQL dialect: names, expressions, SELECT
// statements and the error a parse reports. Plain records: the parser
// (sql/parser.h) builds them, the renderer (sql/render.h) writes them back,
// and code may build them by hand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::sql {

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
// A SELECT inside an expression: EXISTS (...), x IN (...), (SELECT ...).
struct Query;
using QueryPtr = std::unique_ptr<Query>;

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
  BitwiseOr,
  BitwiseXor,  // `#`
  BitwiseAnd,
  ShiftLeft,
  ShiftRight,
  Match,                // `~`
  MatchInsensitive,     // `~*`
  NotMatch,             // `!~`
  NotMatchInsensitive,  // `!~*`
  Field,                // `->`
  FieldText,            // `->>`
};
enum class UnaryOp { Not, Minus, Plus, BitwiseNot };
enum class IsValue { Null, True, False, Unknown };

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
  // Plain, dollar-quoted and U&'...' texts are all Plain, `value` unescaped. Escape
  // keeps the text between the quotes as written, except that `\'` becomes
  // `''`; Hex and Bit keep their digits.
  enum Kind { Plain, National, Escape, Hex, Bit };
  std::string value;
  Kind kind = Plain;
};
struct Boolean {
  bool value;
};
struct Null {};
// DATE '2024-01-01', TIME '...', TIMESTAMP '...'; `type` in upper case.
struct TypedLiteral {
  std::string type;
  std::string value;
};
// INTERVAL '1' DAY; `qualifier` is "" or the canonical text ("DAY(2) TO SECOND(3)").
struct Interval {
  std::string value;
  std::string qualifier;
};
// A parenthesis written in the text, kept so that it is written back: the
// reader of the rendering then groups what the user grouped.
struct Paren {
  ExprPtr inner;
};
// ARRAY[a, b], ARRAY[[1, 2], [3, 4]]: the inner lists are written without the
// keyword.
struct Array {
  std::vector<ExprPtr> elements;
  bool keyword = true;
};
struct AtTimeZone {
  ExprPtr operand, zone;
};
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
struct IsDistinct {
  ExprPtr left, right;
  bool negated;
};
struct InList {
  ExprPtr operand;
  bool negated;
  std::vector<ExprPtr> list;
};
struct InSubquery {
  ExprPtr operand;
  bool negated;
  QueryPtr query;
};
struct Exists {
  QueryPtr query;
};
struct Subquery {
  QueryPtr query;
};
// a = ANY (SELECT ...), a < ALL (arr): exactly one of query and list is set.
struct Quantified {
  enum Word { Any, All, Some };
  ExprPtr left;
  BinaryOp op;
  Word word;
  QueryPtr query;
  ExprPtr list;
};
struct Between {
  ExprPtr operand;
  bool negated;
  ExprPtr low, high;
  bool symmetric = false;
};
struct Like {
  enum Kind { Plain, ILike, SimilarTo };  // Plain is LIKE
  ExprPtr operand;
  bool negated;
  Kind kind;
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
  std::string type;      // as one text: "DECIMAL(10,2)", "int[]"
  bool postfix = false;  // written `x::t`
};
// The keyword forms of a few functions; their comma forms are plain calls.
struct Extract {
  std::string field;  // upper case
  ExprPtr operand;
};
struct Substring {
  ExprPtr operand, from, length;  // from or length may be null, not both
};
struct Position {
  ExprPtr needle, haystack;
};
struct Trim {
  enum Where { Unspecified, Both, Leading, Trailing };
  Where where;
  ExprPtr what;  // may be null
  ExprPtr operand;
};
struct Overlay {
  ExprPtr operand, placing, from, length;  // length may be null
};
struct CeilFloor {
  bool floor;
  ExprPtr operand;
  std::string field;  // upper case
};
struct Collate {
  ExprPtr operand;
  Name collation;
};
// a[i] or a[lower:upper], where either bound of a slice may be null.
struct Subscript {
  ExprPtr operand, lower, upper;
  bool slice;
};
// A field of a composite value that is not a plain name: (a).b, f(x).b, a[1].b.
struct FieldAccess {
  ExprPtr operand;
  Ident field;
};
struct OrderItem {
  enum Direction { Unspecified, Asc, Desc };
  enum Nulls { Default, First, Last };
  ExprPtr expr;
  Direction direction = Unspecified;
  Nulls nulls = Default;
};
struct FrameBound {
  enum Kind { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind;
  ExprPtr offset;  // for Preceding and Following
};
struct Frame {
  enum Unit { Rows, Range, Groups };
  Unit unit;
  FrameBound start;
  std::optional<FrameBound> end;  // present with BETWEEN
};
struct Window {
  std::optional<Ident> name;  // OVER w
  std::vector<ExprPtr> partition;
  std::vector<OrderItem> order;
  std::optional<Frame> frame;
};
struct Function {
  Name name;
  bool distinct = false;
  std::vector<ExprPtr> args;
  ExprPtr filter;  // FILTER (WHERE ...), may be null
  std::optional<Window> over;
};

struct Expr {
  std::variant<Column, Wildcard, Number, String, Boolean, Null, TypedLiteral, Interval, Paren, Array, AtTimeZone, Unary,
               Binary, IsCheck, IsDistinct, InList, InSubquery, Exists, Subquery, Quantified, Between, Like, Case, Cast,
               Extract, Substring, Position, Trim, Overlay, CeilFloor, Collate, Subscript, FieldAccess, Function>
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

struct Query {
  Statement statement;
};

struct ParseError {
  std::string message;  // "expected an expression", "expression nested too deeply", ...
  std::size_t offset;   // byte offset into the parsed text
};

}  // namespace korvane::sql
