#include "query/sql.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/quoted.h"

namespace korvane::query::sql {
namespace {

// Every nesting (parentheses, a prefix operator, a function's arguments, a
// CASE) costs about a dozen stack frames of the descent, so deep input is
// refused long before the stack of any thread is at risk. Left-associative
// chains (a OR b OR ...) do not recurse while parsed but make deep trees, which
// the renderer and the destructors walk recursively: the depth of the tree is
// bounded too.
constexpr int kMaxNesting = 200;
constexpr int kMaxTreeDepth = 1000;

// Sorted, upper case: the clause and operator words of the dialect and the
// other words SQL reserves for statements, so that a name spelled like one is
// always quoted and can never be read as a keyword.
constexpr std::array<std::string_view, 67> kReserved = {
    "ALL",    "ALTER",  "AND",        "ANY",     "AS",     "ASC",     "BETWEEN", "BY",     "CASE",   "CAST",
    "CHECK",  "COLUMN", "CONSTRAINT", "CREATE",  "CROSS",  "CURRENT", "DEFAULT", "DELETE", "DESC",   "DISTINCT",
    "DROP",   "ELSE",   "END",        "ESCAPE",  "EXCEPT", "EXISTS",  "FALSE",   "FETCH",  "FOR",    "FOREIGN",
    "FROM",   "FULL",   "GRANT",      "GROUP",   "HAVING", "ILIKE",   "IN",      "INNER",  "INSERT", "INTERSECT",
    "INTO",   "IS",     "JOIN",       "LIKE",    "LIMIT",  "NATURAL", "NOT",     "NULL",   "OFFSET", "ON",
    "OR",     "ORDER",  "OUTER",      "PRIMARY", "SELECT", "SET",     "TABLE",   "THEN",   "TRUE",   "UNION",
    "UPDATE", "USING",  "VALUES",     "WHEN",    "WHERE",  "WINDOW",  "WITH",
};
static_assert(std::is_sorted(kReserved.begin(), kReserved.end()));

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Unquoted words may hold any non-ASCII character; the text is checked for
// UTF-8 as a whole before it is split.
bool word_start(char c) { return ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool word_part(char c) { return word_start(c) || ascii_digit(c); }

// ---------------------------------------------------------------- tokens

struct Token {
  enum Kind { End, Word, QuotedIdent, NumberLit, StringLit, Symbol };
  Kind kind;
  std::string text;  // a word as written, an unescaped quoted text, a number, or the symbol
  std::size_t offset;
};

// Thrown within the descent only, so that each step reads as the grammar
// does; parse_statements turns it into its error value.
struct Failure {
  ParseError error;
};

[[noreturn]] void fail(std::string message, std::size_t offset) {
  throw Failure{ParseError{std::move(message), offset}};
}

// Reads a text between `quote` characters where a doubled quote stands for one.
std::string read_quoted(std::string_view text, std::size_t& i, char quote, const char* what) {
  const std::size_t start = i++;
  std::string value;
  for (;;) {
    const std::size_t end = text.find(quote, i);
    if (end == std::string_view::npos) fail(std::string("unterminated ") + what, start);
    value.append(text.substr(i, end - i));
    i = end + 1;
    if (i < text.size() && text[i] == quote) {
      value.push_back(quote);
      ++i;
      continue;
    }
    return value;
  }
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && at(i + 1) == '-') {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) fail("unterminated comment", i);
      i = end + 2;
    } else if (word_start(c)) {
      const std::size_t start = i;
      while (i < n && word_part(text[i])) ++i;
      out.push_back({Token::Word, std::string(text.substr(start, i - start)), start});
    } else if (ascii_digit(c) || (c == '.' && ascii_digit(at(i + 1)))) {
      const std::size_t start = i;
      while (ascii_digit(at(i))) ++i;
      if (at(i) == '.') {
        ++i;
        while (ascii_digit(at(i))) ++i;
      }
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t k = i + 1;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (ascii_digit(at(k))) {
          i = k;
          while (ascii_digit(at(i))) ++i;
        }
      }
      if (word_part(at(i)) || at(i) == '.') fail("invalid number", start);
      out.push_back({Token::NumberLit, std::string(text.substr(start, i - start)), start});
    } else if (c == '\'') {
      const std::size_t start = i;
      std::string value = read_quoted(text, i, '\'', "string literal");
      out.push_back({Token::StringLit, std::move(value), start});
    } else if (c == '"') {
      const std::size_t start = i;
      std::string value = read_quoted(text, i, '"', "quoted identifier");
      out.push_back({Token::QuotedIdent, std::move(value), start});
    } else {
      static constexpr std::string_view kTwo[] = {"<>", "!=", "<=", ">=", "||"};
      std::string_view symbol;
      for (std::string_view two : kTwo) {
        if (text.substr(i, 2) == two) symbol = two;
      }
      if (symbol.empty()) {
        if (std::string_view("(),.;*+-/%=<>").find(c) == std::string_view::npos) fail("unexpected character", i);
        symbol = text.substr(i, 1);
      }
      out.push_back({Token::Symbol, std::string(symbol), i});
      i += symbol.size();
    }
  }
  out.push_back({Token::End, std::string(), n});
  return out;
}

// ---------------------------------------------------------------- parser

// An expression and the depth of its tree.
struct Parsed {
  ExprPtr expr;
  int depth;
};

template <class Node>
Parsed make(Node node, int depth, std::size_t offset) {
  if (depth > kMaxTreeDepth) fail("expression nested too deeply", offset);
  return {std::make_unique<Expr>(Expr{std::move(node)}), depth};
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (symbol(";")) ++pos_;
      if (peek().kind == Token::End) return out;
      out.push_back(statement());
      if (!symbol(";") && peek().kind != Token::End) fail("unexpected text after the statement", peek().offset);
    }
  }

 private:
  // RAII count of the descent's nesting.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) fail("expression nested too deeply", p_.peek().offset);
    }
    ~Nest() { --p_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  bool symbol(std::string_view s, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Symbol && t.text == s;
  }
  bool keyword(std::string_view k, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    if (t.kind != Token::Word || t.text.size() != k.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (ascii_upper(t.text[i]) != k[i]) return false;
    }
    return true;
  }
  bool accept_keyword(std::string_view k) {
    if (!keyword(k)) return false;
    ++pos_;
    return true;
  }
  void expect_keyword(std::string_view k) {
    if (!accept_keyword(k)) fail("expected " + std::string(k), peek().offset);
  }
  bool accept_symbol(std::string_view s) {
    if (!symbol(s)) return false;
    ++pos_;
    return true;
  }
  void expect_symbol(std::string_view s) {
    if (!symbol(s)) fail("expected '" + std::string(s) + "'", peek().offset);
    ++pos_;
  }
  // A name part: a quoted identifier, or a word that is not reserved.
  bool at_ident(std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::QuotedIdent || (t.kind == Token::Word && !is_reserved_word(t.text));
  }
  Ident ident() {
    if (!at_ident()) fail("expected an identifier", peek().offset);
    const Token& t = tokens_[pos_++];
    return Ident{t.text, t.kind == Token::QuotedIdent};
  }
  Name name() {
    Name out{ident()};
    while (symbol(".") && at_ident(1)) {
      ++pos_;
      out.push_back(ident());
    }
    return out;
  }

  Statement statement() {
    Select first = select();
    std::vector<Compound::Part> rest;
    for (;;) {
      SetOp op;
      if (accept_keyword("UNION")) op = SetOp::Union;
      else if (accept_keyword("INTERSECT")) op = SetOp::Intersect;
      else if (accept_keyword("EXCEPT")) op = SetOp::Except;
      else break;
      Quantifier q = quantifier();
      rest.push_back({op, q, select()});
    }
    if (rest.empty()) return first;
    return Compound{std::move(first), std::move(rest)};
  }

  Quantifier quantifier() {
    if (accept_keyword("ALL")) return Quantifier::All;
    if (accept_keyword("DISTINCT")) return Quantifier::Distinct;
    return Quantifier::None;
  }

  Select select() {
    expect_keyword("SELECT");
    Select s;
    s.quantifier = quantifier();
    do {
      s.items.push_back(select_item());
    } while (accept_symbol(","));
    if (accept_keyword("FROM")) {
      do {
        s.from.push_back(name());
      } while (accept_symbol(","));
    }
    if (accept_keyword("WHERE")) s.where = expression().expr;
    if (accept_keyword("LIMIT")) s.limit = expression().expr;
    return s;
  }

  SelectItem select_item() {
    // `*` or `a.b.*`: look past the qualifier before taking anything.
    std::size_t k = 0;
    while (at_ident(k) && symbol(".", k + 1)) k += 2;
    if (symbol("*", k)) {
      Wildcard w;
      while (!symbol("*")) {
        w.qualifier.push_back(ident());
        ++pos_;  // the dot
      }
      ++pos_;
      return {make(std::move(w), 1, peek().offset).expr, std::nullopt};
    }
    SelectItem item{expression().expr, std::nullopt};
    if (accept_keyword("AS") || at_ident()) item.alias = ident();
    return item;
  }

  Parsed expression() {
    Nest nest(*this);
    return disjunction();
  }

  // Comma-separated expressions; returns the depth of the deepest.
  int expression_list(std::vector<ExprPtr>& out) {
    int depth = 0;
    do {
      Parsed item = expression();
      depth = std::max(depth, item.depth);
      out.push_back(std::move(item.expr));
    } while (accept_symbol(","));
    return depth;
  }

  template <class Next>
  Parsed left_chain(Next next, std::initializer_list<std::pair<std::string_view, BinaryOp>> ops, bool words) {
    Parsed left = (this->*next)();
    for (;;) {
      const BinaryOp* op = nullptr;
      for (const auto& [text, o] : ops) {
        if (words ? keyword(text) : symbol(text)) op = &o;
      }
      if (op == nullptr) return left;
      const std::size_t offset = peek().offset;
      ++pos_;
      Parsed right = (this->*next)();
      const int depth = std::max(left.depth, right.depth) + 1;
      left = make(Binary{*op, std::move(left.expr), std::move(right.expr)}, depth, offset);
    }
  }

  Parsed disjunction() { return left_chain(&Parser::conjunction, {{"OR", BinaryOp::Or}}, true); }
  Parsed conjunction() { return left_chain(&Parser::negation, {{"AND", BinaryOp::And}}, true); }

  Parsed negation() {
    if (!keyword("NOT")) return is_check();
    const std::size_t offset = peek().offset;
    ++pos_;
    Nest nest(*this);
    Parsed operand = negation();
    return make(Unary{UnaryOp::Not, std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed is_check() {
    Parsed left = comparison();
    while (keyword("IS")) {
      const std::size_t offset = peek().offset;
      ++pos_;
      const bool negated = accept_keyword("NOT");
      IsValue value;
      if (accept_keyword("NULL")) value = IsValue::Null;
      else if (accept_keyword("TRUE")) value = IsValue::True;
      else if (accept_keyword("FALSE")) value = IsValue::False;
      else fail("expected NULL, TRUE or FALSE", peek().offset);
      left = make(IsCheck{std::move(left.expr), negated, value}, left.depth + 1, offset);
    }
    return left;
  }

  Parsed comparison() {
    return left_chain(&Parser::predicate,
                      {{"=", BinaryOp::Eq},
                       {"<>", BinaryOp::NotEq},
                       {"!=", BinaryOp::NotEqBang},
                       {"<", BinaryOp::Lt},
                       {"<=", BinaryOp::LtEq},
                       {">", BinaryOp::Gt},
                       {">=", BinaryOp::GtEq}},
                      false);
  }

  Parsed predicate() {
    Parsed left = concatenation();
    for (;;) {
      const std::size_t offset = peek().offset;
      const bool negated = keyword("NOT");
      const std::size_t k = negated ? 1 : 0;
      if (keyword("IN", k)) {
        pos_ += k + 1;
        expect_symbol("(");
        InList in{std::move(left.expr), negated, {}};
        const int depth = std::max(left.depth, expression_list(in.list));
        expect_symbol(")");
        left = make(std::move(in), depth + 1, offset);
      } else if (keyword("BETWEEN", k)) {
        pos_ += k + 1;
        Parsed low = concatenation();
        expect_keyword("AND");
        Parsed high = concatenation();
        const int depth = std::max({left.depth, low.depth, high.depth}) + 1;
        left = make(Between{std::move(left.expr), negated, std::move(low.expr), std::move(high.expr)}, depth, offset);
      } else if (keyword("LIKE", k) || keyword("ILIKE", k)) {
        const bool ilike = keyword("ILIKE", k);
        pos_ += k + 1;
        Parsed pattern = concatenation();
        int depth = std::max(left.depth, pattern.depth);
        ExprPtr escape;
        if (accept_keyword("ESCAPE")) {
          Parsed e = concatenation();
          depth = std::max(depth, e.depth);
          escape = std::move(e.expr);
        }
        left = make(Like{std::move(left.expr), negated, ilike, std::move(pattern.expr), std::move(escape)}, depth + 1,
                    offset);
      } else {
        return left;
      }
    }
  }

  Parsed concatenation() { return left_chain(&Parser::additive, {{"||", BinaryOp::Concat}}, false); }
  Parsed additive() {
    return left_chain(&Parser::multiplicative, {{"+", BinaryOp::Plus}, {"-", BinaryOp::Minus}}, false);
  }
  Parsed multiplicative() {
    return left_chain(&Parser::prefix, {{"*", BinaryOp::Multiply}, {"/", BinaryOp::Divide}, {"%", BinaryOp::Modulo}},
                      false);
  }

  Parsed prefix() {
    if (!symbol("-") && !symbol("+")) return primary();
    const std::size_t offset = peek().offset;
    const UnaryOp op = symbol("-") ? UnaryOp::Minus : UnaryOp::Plus;
    ++pos_;
    Nest nest(*this);
    Parsed operand = prefix();
    return make(Unary{op, std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed primary() {
    const Token& t = peek();
    const std::size_t offset = t.offset;
    switch (t.kind) {
      case Token::NumberLit: ++pos_; return make(Number{t.text}, 1, offset);
      case Token::StringLit: ++pos_; return make(String{t.text}, 1, offset);
      case Token::Symbol:
        if (t.text == "(") {
          ++pos_;
          Parsed inner = expression();
          expect_symbol(")");
          return inner;
        }
        break;
      case Token::Word:
        if (accept_keyword("NULL")) return make(Null{}, 1, offset);
        if (accept_keyword("TRUE")) return make(Boolean{true}, 1, offset);
        if (accept_keyword("FALSE")) return make(Boolean{false}, 1, offset);
        if (keyword("CASE")) return case_expression();
        if (keyword("CAST")) return cast();
        if (is_reserved_word(t.text)) fail("unexpected keyword " + t.text, offset);
        return name_or_call();
      case Token::QuotedIdent: return name_or_call();
      case Token::End: break;
    }
    fail("expected an expression", offset);
  }

  Parsed name_or_call() {
    const std::size_t offset = peek().offset;
    Name n = name();
    if (!symbol("(")) return make(Column{std::move(n)}, 1, offset);
    ++pos_;
    Nest nest(*this);
    Function f{std::move(n), false, {}};
    int depth = 0;
    if (symbol("*") && symbol(")", 1)) {
      ++pos_;
      f.args.push_back(make(Wildcard{}, 1, offset).expr);
      depth = 1;
    } else if (!symbol(")")) {
      f.distinct = accept_keyword("DISTINCT");
      depth = expression_list(f.args);
    }
    expect_symbol(")");
    return make(std::move(f), depth + 1, offset);
  }

  Parsed case_expression() {
    const std::size_t offset = peek().offset;
    ++pos_;
    Nest nest(*this);
    Case c;
    int depth = 0;
    auto take = [&](ExprPtr& slot) {
      Parsed p = expression();
      depth = std::max(depth, p.depth);
      slot = std::move(p.expr);
    };
    if (!keyword("WHEN")) take(c.operand);
    if (!keyword("WHEN")) fail("expected WHEN", peek().offset);
    while (accept_keyword("WHEN")) {
      Case::When w;
      take(w.condition);
      expect_keyword("THEN");
      take(w.result);
      c.whens.push_back(std::move(w));
    }
    if (accept_keyword("ELSE")) take(c.otherwise);
    expect_keyword("END");
    return make(std::move(c), depth + 1, offset);
  }

  Parsed cast() {
    const std::size_t offset = peek().offset;
    ++pos_;
    expect_symbol("(");
    Nest nest(*this);
    Parsed operand = expression();
    expect_keyword("AS");
    // The type: words, with at most one list of numbers right after one of them
    // (VARCHAR(10), DECIMAL(10,2), TIMESTAMP(3) WITH TIME ZONE).
    std::string type;
    bool sized = false;
    while (peek().kind == Token::Word) {
      if (!type.empty()) type += ' ';
      type += tokens_[pos_++].text;
      if (symbol("(") && !sized) {
        sized = true;
        ++pos_;
        type += '(';
        for (;;) {
          if (peek().kind != Token::NumberLit) fail("expected a number", peek().offset);
          type += tokens_[pos_++].text;
          if (!symbol(",")) break;
          ++pos_;
          type += ',';
        }
        expect_symbol(")");
        type += ')';
      }
    }
    if (type.empty()) fail("expected a type", peek().offset);
    expect_symbol(")");
    return make(Cast{std::move(operand.expr), std::move(type)}, operand.depth + 1, offset);
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
};

// ---------------------------------------------------------------- renderer

// Binding strength of each form, loosest first; an operand binding more
// loosely than its position needs is written in parentheses.
enum Precedence : int {
  kOr = 1,
  kAnd,
  kNot,
  kIs,
  kCompare,
  kPredicate,
  kConcat,
  kAdditive,
  kMultiplicative,
  kPrefix,
  kPrimary,
};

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
    case BinaryOp::Concat: return kConcat;
    case BinaryOp::Plus:
    case BinaryOp::Minus: return kAdditive;
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo: return kMultiplicative;
  }
  return kPrimary;
}

std::string_view op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or: return "OR";
    case BinaryOp::And: return "AND";
    case BinaryOp::Eq: return "=";
    case BinaryOp::NotEq: return "<>";
    case BinaryOp::NotEqBang: return "!=";
    case BinaryOp::Lt: return "<";
    case BinaryOp::LtEq: return "<=";
    case BinaryOp::Gt: return ">";
    case BinaryOp::GtEq: return ">=";
    case BinaryOp::Concat: return "||";
    case BinaryOp::Plus: return "+";
    case BinaryOp::Minus: return "-";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
    case BinaryOp::Modulo: return "%";
  }
  return "";
}

struct PrecedenceOf {
  int operator()(const Unary& u) const { return u.op == UnaryOp::Not ? kNot : kPrefix; }
  int operator()(const Binary& b) const { return precedence(b.op); }
  int operator()(const IsCheck&) const { return kIs; }
  int operator()(const InList&) const { return kPredicate; }
  int operator()(const Between&) const { return kPredicate; }
  int operator()(const Like&) const { return kPredicate; }
  int operator()(const auto&) const { return kPrimary; }
};

int precedence(const Expr& e) { return std::visit(PrecedenceOf{}, e.node); }

void write_quoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

void write_ident(std::string& out, const Ident& id) {
  if (id.quoted || is_reserved_word(id.text)) write_quoted(out, id.text, '"');
  else out += id.text;
}

void write_name(std::string& out, const Name& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) out += '.';
    write_ident(out, name[i]);
  }
}

void write(std::string& out, const Expr& e, int min_precedence = 0);

template <class List>
void write_list(std::string& out, const List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, *list[i]);
  }
}

struct Writer {
  std::string& out;

  void operator()(const Column& c) const { write_name(out, c.name); }
  void operator()(const Wildcard& w) const {
    write_name(out, w.qualifier);
    if (!w.qualifier.empty()) out += '.';
    out += '*';
  }
  void operator()(const Number& n) const { out += n.text; }
  void operator()(const String& s) const { write_quoted(out, s.value, '\''); }
  void operator()(const Boolean& b) const { out += b.value ? "TRUE" : "FALSE"; }
  void operator()(const Null&) const { out += "NULL"; }
  void operator()(const Unary& u) const {
    if (u.op == UnaryOp::Not) {
      out += "NOT ";
      write(out, *u.operand, kNot);
      return;
    }
    out += u.op == UnaryOp::Minus ? '-' : '+';
    // "--" would start a comment.
    const auto* inner = std::get_if<Unary>(&u.operand->node);
    if (u.op == UnaryOp::Minus && inner != nullptr && inner->op == UnaryOp::Minus) out += ' ';
    write(out, *u.operand, kPrefix);
  }
  void operator()(const Binary& b) const {
    const int p = precedence(b.op);
    write(out, *b.left, p);
    out += ' ';
    out += op_text(b.op);
    out += ' ';
    write(out, *b.right, p + 1);
  }
  void operator()(const IsCheck& c) const {
    write(out, *c.operand, kIs);
    out += c.negated ? " IS NOT " : " IS ";
    out += c.value == IsValue::Null ? "NULL" : c.value == IsValue::True ? "TRUE" : "FALSE";
  }
  void operator()(const InList& in) const {
    write(out, *in.operand, kPredicate);
    out += in.negated ? " NOT IN (" : " IN (";
    write_list(out, in.list);
    out += ')';
  }
  void operator()(const Between& b) const {
    write(out, *b.operand, kPredicate);
    out += b.negated ? " NOT BETWEEN " : " BETWEEN ";
    write(out, *b.low, kConcat);
    out += " AND ";
    write(out, *b.high, kConcat);
  }
  void operator()(const Like& l) const {
    write(out, *l.operand, kPredicate);
    out += l.negated ? " NOT " : " ";
    out += l.ilike ? "ILIKE " : "LIKE ";
    write(out, *l.pattern, kConcat);
    if (l.escape) {
      out += " ESCAPE ";
      write(out, *l.escape, kConcat);
    }
  }
  void operator()(const Case& c) const {
    out += "CASE";
    if (c.operand) {
      out += ' ';
      write(out, *c.operand);
    }
    for (const auto& w : c.whens) {
      out += " WHEN ";
      write(out, *w.condition);
      out += " THEN ";
      write(out, *w.result);
    }
    if (c.otherwise) {
      out += " ELSE ";
      write(out, *c.otherwise);
    }
    out += " END";
  }
  void operator()(const Cast& c) const {
    out += "CAST(";
    write(out, *c.operand);
    out += " AS ";
    out += c.type;
    out += ')';
  }
  void operator()(const Function& f) const {
    write_name(out, f.name);
    out += '(';
    if (f.distinct) out += "DISTINCT ";
    write_list(out, f.args);
    out += ')';
  }
};

void write(std::string& out, const Expr& e, int min_precedence) {
  const bool parens = precedence(e) < min_precedence;
  if (parens) out += '(';
  std::visit(Writer{out}, e.node);
  if (parens) out += ')';
}

void write_quantifier(std::string& out, Quantifier q) {
  if (q == Quantifier::All) out += "ALL ";
  if (q == Quantifier::Distinct) out += "DISTINCT ";
}

void write_select(std::string& out, const Select& s) {
  out += "SELECT ";
  write_quantifier(out, s.quantifier);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, *s.items[i].expr);
    if (s.items[i].alias) {
      out += " AS ";
      write_ident(out, *s.items[i].alias);
    }
  }
  for (std::size_t i = 0; i < s.from.size(); ++i) {
    out += i == 0 ? " FROM " : ", ";
    write_name(out, s.from[i]);
  }
  if (s.where) {
    out += " WHERE ";
    write(out, *s.where);
  }
  if (s.limit) {
    out += " LIMIT ";
    write(out, *s.limit);
  }
}

std::string_view set_op_text(SetOp op) {
  switch (op) {
    case SetOp::Union: return " UNION ";
    case SetOp::Intersect: return " INTERSECT ";
    case SetOp::Except: return " EXCEPT ";
  }
  return " ";
}

}  // namespace

Result<std::vector<Statement>, ParseError> parse_statements(std::string_view text) {
  if (!is_utf8(text)) return err(ParseError{"invalid UTF-8", 0});
  try {
    return Parser(tokenize(text)).statements();
  } catch (Failure& f) {
    return err(std::move(f.error));
  }
}

std::string render(const Statement& statement) {
  std::string out;
  if (const auto* s = std::get_if<Select>(&statement)) {
    write_select(out, *s);
    return out;
  }
  const auto& c = std::get<Compound>(statement);
  write_select(out, c.first);
  for (const auto& part : c.rest) {
    out += set_op_text(part.op);
    write_quantifier(out, part.quantifier);
    write_select(out, part.select);
  }
  return out;
}

std::string render(const Expr& expr) {
  std::string out;
  write(out, expr);
  return out;
}

bool is_simple_identifier(std::string_view text) {
  if (text.empty() || !(ascii_alpha(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
}

bool is_reserved_word(std::string_view text) {
  if (text.size() > 16) return false;  // longer than any reserved word
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  return std::binary_search(kReserved.begin(), kReserved.end(), upper);
}

}  // namespace korvane::query::sql
