/*
 * Gives each operator and tree form its binding level, and translates between operators and their
 * text. One operator table serves both directions of the text lookup, while the levels of binary
 * operators come from a switch. The level of a whole expression is found by visiting its top node;
 * a binary node is passed on to that switch, so its level has one source. Nothing here changes
 * state, so calls may come in any order.
 */
#include "sql/precedence.h"

#include <variant>

namespace korvane::sql {
namespace {

// `<>` and `!=` are separate operators, so each keeps its own spelling when written back. An
// operator without a row would be written as empty text.
constexpr OperatorText kOperators[] = {
    {"OR", BinaryOp::Or, true},         {"AND", BinaryOp::And, true},
    {"=", BinaryOp::Eq, false},         {"<>", BinaryOp::NotEq, false},
    {"!=", BinaryOp::NotEqBang, false}, {"<", BinaryOp::Lt, false},
    {"<=", BinaryOp::LtEq, false},      {">", BinaryOp::Gt, false},
    {">=", BinaryOp::GtEq, false},      {"||", BinaryOp::Concat, false},
    {"+", BinaryOp::Plus, false},       {"-", BinaryOp::Minus, false},
    {"*", BinaryOp::Multiply, false},   {"/", BinaryOp::Divide, false},
    {"%", BinaryOp::Modulo, false},     {"|", BinaryOp::BitwiseOr, false},
    {"#", BinaryOp::BitwiseXor, false}, {"&", BinaryOp::BitwiseAnd, false},
    {"<<", BinaryOp::ShiftLeft, false}, {">>", BinaryOp::ShiftRight, false},
    {"~", BinaryOp::Match, false},      {"~*", BinaryOp::MatchInsensitive, false},
    {"!~", BinaryOp::NotMatch, false},  {"!~*", BinaryOp::NotMatchInsensitive, false},
    {"->", BinaryOp::Field, false},     {"->>", BinaryOp::FieldText, false},
};

struct PrecedenceOf {
  int operator()(const Unary& u) const {
    return u.op == UnaryOp::Not ? kNot : u.op == UnaryOp::BitwiseNot ? kOperator : kSign;
  }
  int operator()(const Binary& b) const { return precedence(b.op); }
  int operator()(const IsCheck&) const { return kIs; }
  int operator()(const IsDistinct&) const { return kIs; }
  int operator()(const Quantified&) const { return kCompare; }
  int operator()(const InList&) const { return kPredicate; }
  int operator()(const InSubquery&) const { return kPredicate; }
  int operator()(const Between&) const { return kPredicate; }
  int operator()(const Like&) const { return kPredicate; }
  // `x::t` binds as a postfix form, while CAST(...) is closed by its own parentheses and binds as
  // a primary.
  int operator()(const Cast& c) const { return c.postfix ? kPostfix : kPrimary; }
  int operator()(const Collate&) const { return kCollate; }
  int operator()(const AtTimeZone&) const { return kAtTimeZone; }
  int operator()(const Subscript&) const { return kPostfix; }
  int operator()(const FieldAccess&) const { return kPostfix; }
  // Catches every form without an overload above. A new form that binds more loosely needs its
  // own, or the renderer would leave out parentheses around it.
  int operator()(const auto&) const { return kPrimary; }
};

}  // namespace

int precedence(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or: return kOr;
    case BinaryOp::And: return kAnd;
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
    case BinaryOp::NotEqBang:
    case BinaryOp::Lt:
    case BinaryOp::LtEq:
    case BinaryOp::Gt:
    case BinaryOp::GtEq: return kCompare;
    case BinaryOp::Plus:
    case BinaryOp::Minus: return kAdditive;
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo: return kMultiplicative;
    case BinaryOp::Concat:
    case BinaryOp::BitwiseOr:
    case BinaryOp::BitwiseXor:
    case BinaryOp::BitwiseAnd:
    case BinaryOp::ShiftLeft:
    case BinaryOp::ShiftRight:
    case BinaryOp::Match:
    case BinaryOp::MatchInsensitive:
    case BinaryOp::NotMatch:
    case BinaryOp::NotMatchInsensitive:
    case BinaryOp::Field:
    case BinaryOp::FieldText: return kOperator;
  }
  return kPrimary;
}

bool non_associative(int level) { return level == kIs || level == kCompare || level == kPredicate; }

int precedence(const Expr& e) { return std::visit(PrecedenceOf{}, e.node); }

// Compares exactly, so a word must arrive in upper case: `or` finds nothing. The result points
// into the static table, or is null when no row matches.
const OperatorText* find_operator(std::string_view text, bool word) {
  for (const auto& o : kOperators) {
    if (o.word == word && o.text == text) return &o;
  }
  return nullptr;
}

std::string_view op_text(BinaryOp op) {
  for (const auto& o : kOperators) {
    if (o.op == op) return o.text;
  }
  return "";
}

}  // namespace korvane::sql
