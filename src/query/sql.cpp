/*
 * Turns SQL text into statement trees and statement trees back into SQL text. On the way in, the
 * text is checked for UTF-8, split whole into tokens ending in an End token, and read by a
 * recursive-descent Parser whose errors travel as a thrown Failure until parse_statements makes
 * them a returned error. On the way out, a visitor appends each node's text to one string. The
 * parser drops parentheses and the renderer puts back those the tree needs, so both rest on the
 * same precedence levels and operator table, and a change to the grammar has to be made on both
 * sides.
 */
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
// CASE, a subquery, a window) costs at most about fifteen stack frames of the
// descent, the precedence climb included: a few hundred kilobytes at the
// limit, so deep input is refused long before the stack of any thread is at
// risk. Left-associative chains (a OR b OR ..., a::t::t ..., a[1][1] ...) do
// not recurse while parsed but make deep trees, which the renderer and the
// destructors walk recursively: the depth of the tree, subqueries included, is
// bounded too.
constexpr int kMaxNesting = 200;
constexpr int kMaxTreeDepth = 1000;

// Sorted, upper case: the clause and operator words of the dialect and the
// other words SQL reserves for statements, so that a name spelled like one is
// always quoted and can never be read as a keyword. SOME, BOTH, LEADING,
// TRAILING and COLLATE are here because they change how the words after them
// are read (a = SOME (...), TRIM(LEADING ...), a COLLATE c).
constexpr std::array<std::string_view, 72> kReserved = {
    "ALL",     "ALTER",  "AND",     "ANY",      "AS",      "ASC",        "BETWEEN", "BOTH",   "BY",
    "CASE",    "CAST",   "CHECK",   "COLLATE",  "COLUMN",  "CONSTRAINT", "CREATE",  "CROSS",  "CURRENT",
    "DEFAULT", "DELETE", "DESC",    "DISTINCT", "DROP",    "ELSE",       "END",     "ESCAPE", "EXCEPT",
    "EXISTS",  "FALSE",  "FETCH",   "FOR",      "FOREIGN", "FROM",       "FULL",    "GRANT",  "GROUP",
    "HAVING",  "ILIKE",  "IN",      "INNER",    "INSERT",  "INTERSECT",  "INTO",    "IS",     "JOIN",
    "LEADING", "LIKE",   "LIMIT",   "NATURAL",  "NOT",     "NULL",       "OFFSET",  "ON",     "OR",
    "ORDER",   "OUTER",  "PRIMARY", "SELECT",   "SET",     "SOME",       "TABLE",   "THEN",   "TRAILING",
    "TRUE",    "UNION",  "UPDATE",  "USING",    "VALUES",  "WHEN",       "WHERE",   "WINDOW", "WITH",
};
// is_reserved_word does a binary search, which misses words if the order is broken, so a misplaced
// entry stops the build here. Too large an array size is caught as well: the unfilled places at
// the end would be empty texts, which sort before WITH.
static_assert(std::is_sorted(kReserved.begin(), kReserved.end()));

// Plain range checks rather than the <cctype> functions: those follow the locale and are undefined
// for a negative char, which the bytes of non-ASCII text are where char is signed.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Unquoted words may hold any non-ASCII character; the text is checked for
// UTF-8 as a whole before it is split.
bool word_start(char c) { return ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
// Digits may continue a word but not start one, so a1 is one word while 1a goes to the number
// branch of tokenize and is refused there.
bool word_part(char c) { return word_start(c) || ascii_digit(c); }

// ---------------------------------------------------------------- tokens

struct Token {
  // tokenize closes its list with exactly one End, even for an empty text. Parser::peek relies on
  // that, because it needs a last token to fall back on.
  enum Kind { End, Word, QuotedIdent, NumberLit, StringLit, Symbol };
  Kind kind;
  std::string text;  // a word as written, an unescaped quoted text, a number, or the symbol
  // Byte offset of the token's first character in the source text, counting a literal's prefix or
  // opening quote: for N'x' it is that of the N. End carries the length of the text. Parse errors
  // report these offsets.
  std::size_t offset;
  String::Kind string_kind = String::Plain;  // of a StringLit
};

// Thrown within the descent only, so that each step reads as the grammar
// does; parse_statements turns it into its error value.
struct Failure {
  ParseError error;
};

// Being noreturn, this may stand where a value would otherwise be due: primary ends in it without
// a return, and the readers below go on after the check as if the position found were valid.
[[noreturn]] void fail(std::string message, std::size_t offset) {
  throw Failure{ParseError{std::move(message), offset}};
}

// Reads a text between `quote` characters where a doubled quote stands for one.
std::string read_quoted(std::string_view text, std::size_t& i, char quote, const char* what) {
  // On entry `i` is at the opening quote, and on return just past the closing one. `start` keeps
  // the opening position, so an unterminated text is reported where it began and not at the end of
  // the input.
  const std::size_t start = i++;
  std::string value;
  for (;;) {
    const std::size_t end = text.find(quote, i);
    if (end == std::string_view::npos) fail(std::string("unterminated ") + what, start);
    value.append(text.substr(i, end - i));
    i = end + 1;
    // Two quotes in a row are one quote of the value and the search goes on. For 'it''s' the first
    // round appends it, this branch adds a single quote, and the second round appends s and
    // returns it's.
    if (i < text.size() && text[i] == quote) {
      value.push_back(quote);
      ++i;
      continue;
    }
    return value;
  }
}

// E'...': a backslash escapes the next character. The text is kept as written
// so that its meaning stays the reader's, except that an escaped quote becomes
// a doubled one: then every quote inside comes in pairs, and a reader that
// knows no backslash escapes still ends the literal where this one does.
std::string read_escape_string(std::string_view text, std::size_t& i) {
  // As in read_quoted, `i` enters at the quote, here the one after the E, and leaves just past the
  // closing quote.
  const std::size_t start = i++;
  std::string raw;
  for (;;) {
    if (i >= text.size()) fail("unterminated string literal", start);
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) fail("unterminated string literal", start);
      // The escaped quote is stored as two quotes and its backslash is dropped: E'a\'b' gives the
      // text a''b. The writer puts the stored text between quotes without any further escaping, so
      // a single quote must not get into it.
      if (text[i + 1] == '\'') {
        raw += "''";
      } else {
        raw += '\\';
        raw += text[i + 1];
      }
      // The backslash and the character after it are taken together. In E'a\\' the second
      // backslash is thus used up by the first and cannot escape the closing quote.
      i += 2;
    } else if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        raw += "''";
        i += 2;
      } else {
        ++i;
        return raw;
      }
    } else {
      raw += c;
      ++i;
    }
  }
}

// `$$...$$` or `$tag$...$tag$`; the length of the opening delimiter, or 0.
std::size_t dollar_delimiter(std::string_view text, std::size_t i) {
  // `k` stops at the first character that cannot belong to a tag. For $$ that is the second
  // dollar, giving length 2; for $tag$ it is the closing dollar, giving 5. In $1 a digit cannot
  // start a tag and is no dollar, so the result is 0 and tokenize refuses the character.
  std::size_t k = i + 1;
  if (k < text.size() && (ascii_alpha(text[k]) || text[k] == '_')) {
    while (k < text.size() && (ascii_alpha(text[k]) || ascii_digit(text[k]) || text[k] == '_')) ++k;
  }
  return k < text.size() && text[k] == '$' ? k + 1 - i : 0;
}

// The order of the branches matters: comments are tried before the symbols - and /, prefixed
// literals before words, and numbers before the symbol dot. White space and comments leave no
// token. Errors are thrown as Failure, so this must run inside the try of parse_statements.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Reading past the end gives a zero character, which matches none of the tests below, so the
  // look-ahead needs no bounds check of its own.
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  while (i < n) {
    const char c = text[i];
    const char upper = ascii_upper(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && at(i + 1) == '-') {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) fail("unterminated comment", i);
      i = end + 2;
    } else if ((upper == 'N' || upper == 'E' || upper == 'X' || upper == 'B') && at(i + 1) == '\'') {
      // The prefix must touch its quote. N 'a' with a space is the word N and then a plain
      // literal, and in nameN'a' the N has already been taken as part of the word.
      const std::size_t start = i++;
      Token t{Token::StringLit, "", start};
      if (upper == 'E') {
        t.string_kind = String::Escape;
        t.text = read_escape_string(text, i);
      } else {
        t.text = read_quoted(text, i, '\'', "string literal");
        t.string_kind = upper == 'N' ? String::National : upper == 'X' ? String::Hex : String::Bit;
        // The writer puts these digits between quotes without escaping, which holds because
        // nothing but digits passes here. An empty X'' or B'' passes too. A national text goes
        // through the loop untested and is escaped when written.
        for (char d : t.text) {
          const bool hex = ascii_digit(d) || (ascii_upper(d) >= 'A' && ascii_upper(d) <= 'F');
          if (upper == 'X' && !hex) fail("invalid hexadecimal string", start);
          if (upper == 'B' && d != '0' && d != '1') fail("invalid bit string", start);
        }
      }
      out.push_back(std::move(t));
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
      // The exponent is taken only when a digit follows it, after an optional sign. In 1e or 1e+
      // the position stays on the e, and the check below then refuses the number.
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t k = i + 1;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (ascii_digit(at(k))) {
          i = k;
          while (ascii_digit(at(i))) ++i;
        }
      }
      // A number must not run into a word or another dot: 1abc, 1e and 1.2.3 are errors rather
      // than a number followed by a name or a second number. Both 1. and .5 are accepted.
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
    } else if (c == '$' && dollar_delimiter(text, i) != 0) {
      const std::size_t start = i;
      const std::string_view delimiter = text.substr(i, dollar_delimiter(text, i));
      const std::size_t end = text.find(delimiter, i + delimiter.size());
      if (end == std::string_view::npos) fail("unterminated dollar-quoted string", start);
      const std::size_t body = i + delimiter.size();
      // The body is taken without any unescaping and becomes an ordinary plain literal. The dollar
      // form is not remembered: $t$it's$t$ is rendered as 'it''s'.
      out.push_back({Token::StringLit, std::string(text.substr(body, end - body)), start});
      i = end + delimiter.size();
    } else {
      // Pairs are tried before single characters, so <= becomes one token and not < and =. The
      // exclamation mark is missing from the single characters below, so it is accepted only as
      // part of !=.
      static constexpr std::string_view kTwo[] = {"<>", "!=", "<=", ">=", "||", "<<", ">>", "::"};
      std::string_view symbol;
      for (std::string_view two : kTwo) {
        if (text.substr(i, 2) == two) symbol = two;
      }
      if (symbol.empty()) {
        if (std::string_view("(),.;*+-/%=<>[]:&|#~").find(c) == std::string_view::npos) {
          fail("unexpected character", i);
        }
        symbol = text.substr(i, 1);
      }
      out.push_back({Token::Symbol, std::string(symbol), i});
      i += symbol.size();
    }
  }
  out.push_back({Token::End, std::string(), n});
  return out;
}

// ---------------------------------------------------------------- precedence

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
  // Starts at 1, so that the minimum of 0 passed by Parser::expression and by default to write
  // lets every form through. Code on both sides asks for the next tighter level with `+ 1`, so a
  // new level must be put at its exact place in this order.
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
  // Forms that are closed in themselves, such as names, literals, calls, CASE and CAST(...). No
  // position asks for more than this, so they never need parentheses.
  kPrimary,
};

// Both spellings of "not equal" share one level. They remain separate operators so that the
// renderer writes the one that was read.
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
    case BinaryOp::BitwiseOr: return kBitOr;
    case BinaryOp::BitwiseXor: return kBitXor;
    case BinaryOp::BitwiseAnd: return kBitAnd;
    case BinaryOp::ShiftLeft:
    case BinaryOp::ShiftRight: return kShift;
    case BinaryOp::Plus:
    case BinaryOp::Minus: return kAdditive;
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo: return kMultiplicative;
  }
  return kPrimary;
}

// `word` tells operator_here whether to match a keyword, in either case, or a symbol. Word texts
// must be in upper case here, because Parser::keyword raises only the input's letters before
// comparing.
struct OperatorText {
  std::string_view text;
  BinaryOp op;
  bool word;
};
// The parser finds operators in this table and the renderer takes their text from it, so a new
// operator needs an entry here and a case in precedence. The order does not matter: whole tokens
// are compared, so < never matches a <= token.
constexpr OperatorText kOperators[] = {
    {"OR", BinaryOp::Or, true},         {"AND", BinaryOp::And, true},        {"=", BinaryOp::Eq, false},
    {"<>", BinaryOp::NotEq, false},     {"!=", BinaryOp::NotEqBang, false},  {"<", BinaryOp::Lt, false},
    {"<=", BinaryOp::LtEq, false},      {">", BinaryOp::Gt, false},          {">=", BinaryOp::GtEq, false},
    {"||", BinaryOp::Concat, false},    {"+", BinaryOp::Plus, false},        {"-", BinaryOp::Minus, false},
    {"*", BinaryOp::Multiply, false},   {"/", BinaryOp::Divide, false},      {"%", BinaryOp::Modulo, false},
    {"|", BinaryOp::BitwiseOr, false},  {"#", BinaryOp::BitwiseXor, false},  {"&", BinaryOp::BitwiseAnd, false},
    {"<<", BinaryOp::ShiftLeft, false}, {">>", BinaryOp::ShiftRight, false},
};

std::string_view op_text(BinaryOp op) {
  for (const auto& o : kOperators) {
    if (o.op == op) return o.text;
  }
  return "";
}

std::string upper_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool one_of(std::string_view upper, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), upper) != words.end();
}

// These names are not reserved. They count as fields only where Parser::interval looks for one,
// right after an interval's text, and stay usable as column names elsewhere.
bool interval_field(std::string_view upper) {
  return one_of(upper, {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND"});
}

// ---------------------------------------------------------------- parser

// An expression and the depth of its tree.
struct Parsed {
  ExprPtr expr;
  // A leaf counts 1 and a node one more than its deepest child: in a + b * c the names are 1, the
  // product 2 and the sum 3.
  int depth;
};

// Expression nodes are built only here, so no tree can pass the depth limit unseen. A chain a OR b
// OR ... of n names has depth n: 1000 names are accepted, and the node that takes in the next one
// is refused.
template <class Node>
Parsed make(Node node, int depth, std::size_t offset) {
  if (depth > kMaxTreeDepth) fail("expression nested too deeply", offset);
  return {std::make_unique<Expr>(Expr{std::move(node)}), depth};
}

// Each method starts at the first token of its form and leaves pos_ just after the last. Methods
// that take `int& depth` raise it to the depth of the deepest expression they read and never lower
// it. A Failure leaves the position and the count as they were, so a Parser is meant for a single
// run.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Semicolons separate statements, and empty statements are skipped: an empty text, or one with
  // nothing but semicolons, gives an empty list and no error.
  std::vector<Statement> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (symbol(";")) ++pos_;
      if (peek().kind == Token::End) return out;
      int depth = 0;
      out.push_back(statement(depth));
      // A statement ends where its grammar can take no more. In SELECT a b c the b is read as an
      // alias of a, and the c is then refused here.
      if (!symbol(";") && peek().kind != Token::End) fail("unexpected text after the statement", peek().offset);
    }
  }

 private:
  // RAII count of the descent's nesting.
  class Nest {
   public:
    // When the limit is passed the constructor throws, so the destructor does not run and the
    // count stays one too high. That has no effect, since the Failure ends the whole parse. In all
    // other cases leaving the scope lowers the count again.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxNesting) fail("expression nested too deeply", p_.peek().offset);
    }
    ~Nest() { --p_.nesting_; }
    // A copy would lower the count twice for one raise.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  // Looking past the end gives the End token again, so callers may look several tokens ahead
  // without a check. The list must not be empty, or `size() - 1` would wrap around.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  bool symbol(std::string_view s, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Symbol && t.text == s;
  }
  // `k` must be in upper case. Only unquoted words match, so "select" in double quotes is always a
  // name. This works for unreserved words such as FILTER too, where the caller must decide from
  // the position whether the word is meant as a keyword.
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
  // The spelling is kept with a note of whether it was quoted: no case folding is done here, and
  // the writer uses the flag to quote the name again.
  Ident ident() {
    if (!at_ident()) fail("expected an identifier", peek().offset);
    const Token& t = tokens_[pos_++];
    return Ident{t.text, t.kind == Token::QuotedIdent};
  }
  Name name() {
    Name out{ident()};
    // The dot is taken only together with a name part after it. In t.* it is left alone, which is
    // why select_item handles qualified stars before it tries an expression.
    while (symbol(".") && at_ident(1)) {
      ++pos_;
      out.push_back(ident());
    }
    return out;
  }
  // A field name of EXTRACT, CEIL ... TO or an interval: one word, in upper case.
  std::string field_word() {
    // Any word is taken, reserved or not, and it is not checked against a list of known fields.
    if (peek().kind != Token::Word) fail("expected a field", peek().offset);
    return upper_text(tokens_[pos_++].text);
  }
  // A plain or dollar-quoted text right here, as the value of a typed literal.
  bool at_plain_string(std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::StringLit && peek(ahead).string_kind == String::Plain;
  }

  // -------------------------------------------------------- statements

  Statement statement(int& depth) {
    // Set operations are kept as a flat list in the order written, with no grouping of INTERSECT
    // before UNION. Rendering the parts in the same order therefore keeps the meaning for whoever
    // reads the text. Each part is a full SELECT with its own WHERE and LIMIT.
    Select first = select(depth);
    std::vector<Compound::Part> rest;
    for (;;) {
      SetOp op;
      if (accept_keyword("UNION")) op = SetOp::Union;
      else if (accept_keyword("INTERSECT")) op = SetOp::Intersect;
      else if (accept_keyword("EXCEPT")) op = SetOp::Except;
      else break;
      Quantifier q = quantifier();
      rest.push_back({op, q, select(depth)});
    }
    if (rest.empty()) return first;
    return Compound{std::move(first), std::move(rest)};
  }

  // None is kept apart from All, so that a quantifier is written back only where one was given.
  Quantifier quantifier() {
    if (accept_keyword("ALL")) return Quantifier::All;
    if (accept_keyword("DISTINCT")) return Quantifier::Distinct;
    return Quantifier::None;
  }

  // Takes the expression out and records its depth on the way, so that a form with several
  // operands can collect the depth of the deepest while filling its fields.
  ExprPtr tracked(Parsed p, int& depth) {
    depth = std::max(depth, p.depth);
    return std::move(p.expr);
  }

  // The clauses are accepted only in this order, and FROM takes plain names without aliases, joins
  // or subqueries. Nothing else is reported here: in FROM t x the x is left unread, and the
  // caller, which expects the end, a semicolon or a closing parenthesis, refuses it.
  Select select(int& depth) {
    expect_keyword("SELECT");
    Select s;
    s.quantifier = quantifier();
    do {
      s.items.push_back(select_item(depth));
    } while (accept_symbol(","));
    if (accept_keyword("FROM")) {
      do {
        s.from.push_back(name());
      } while (accept_symbol(","));
    }
    if (accept_keyword("WHERE")) s.where = tracked(expression(), depth);
    if (accept_keyword("LIMIT")) s.limit = tracked(expression(), depth);
    return s;
  }

  SelectItem select_item(int& depth) {
    // `*` or `a.b.*`: look past the qualifier before taking anything.
    std::size_t k = 0;
    while (at_ident(k) && symbol(".", k + 1)) k += 2;
    // For a.b.* the look-ahead stops at 4, on the star, and the loop below takes the two names
    // with their dots. For a.b it stops at 2, on b; nothing has been taken yet, so expression()
    // starts again from a.
    if (symbol("*", k)) {
      Wildcard w;
      while (!symbol("*")) {
        w.qualifier.push_back(ident());
        ++pos_;  // the dot
      }
      ++pos_;
      return {make(std::move(w), 1, peek().offset).expr, std::nullopt};
    }
    SelectItem item{tracked(expression(), depth), std::nullopt};
    // Without AS, only an unreserved word or a quoted name is an alias; this is what keeps FROM in
    // SELECT a FROM t from becoming one. After AS a name is required, and ident() fails if there
    // is none.
    if (accept_keyword("AS") || at_ident()) item.alias = ident();
    return item;
  }

  // The query of `(SELECT ...)`, the opening parenthesis already taken;
  // `depth` is that of the other operands of the form `wrap` makes.
  Parsed query_in_parentheses(std::size_t offset, int depth, auto wrap) {
    // A subquery does not pass through expression() on its way in, so it has to count its own
    // nesting. `wrap` is called only once the query is complete; the callers' lambdas move their
    // left operand into the node at that point, while it is still alive in their frame.
    Nest nest(*this);
    auto query = std::make_unique<Query>(Query{statement(depth)});
    expect_symbol(")");
    return make(wrap(std::move(query)), depth + 1, offset);
  }

  // -------------------------------------------------------- expressions

  Parsed expression() {
    // Each return to the top of the grammar, through parentheses, arguments or subscripts, passes
    // here and is counted. The minimum of 0 admits every operator.
    Nest nest(*this);
    return binary(0);
  }

  // Comma-separated expressions; returns the depth of the deepest.
  int expression_list(std::vector<ExprPtr>& out) {
    // At least one expression is required, so IN () is an error. name_or_call checks for an empty
    // argument list before it calls this.
    int depth = 0;
    do {
      out.push_back(tracked(expression(), depth));
    } while (accept_symbol(","));
    return depth;
  }

  const OperatorText* operator_here() const {
    for (const auto& o : kOperators) {
      if (o.word ? keyword(o.text) : symbol(o.text)) return &o;
    }
    return nullptr;
  }

  // Every form binding at least as tightly as `min`, climbing the precedence
  // table: each step to the right asks for a tighter level than its operator's,
  // so the recursion here is as deep as the table, not as the input.
  Parsed binary(int min) {
    // For a - b - c the right side of the first minus is read with the additive level plus one, so
    // it takes b and stops at the second minus; the loop then builds (a - b) - c. For a + b * c
    // the right side accepts the tighter star and takes b * c whole.
    Parsed left = negation(min);
    for (;;) {
      const std::size_t offset = peek().offset;
      if (keyword("IS")) {
        // The form is left to an outer call when this position asks for something tighter. In a =
        // b IS NULL the right side of = returns just b, and the outer loop then makes (a = b) IS
        // NULL.
        if (kIs < min) return left;
        left = is_form(std::move(left), offset);
        continue;
      }
      // NOT is only looked at here, and predicate() takes it. If no predicate word follows,
      // nothing matches and the NOT stays unread for the caller to refuse.
      const std::size_t k = keyword("NOT") ? 1 : 0;
      if (keyword("IN", k) || keyword("BETWEEN", k) || keyword("LIKE", k) || keyword("ILIKE", k) ||
          (keyword("SIMILAR", k) && keyword("TO", k + 1))) {
        if (kPredicate < min) return left;
        left = predicate(std::move(left), k == 1, offset);
        continue;
      }
      const OperatorText* op = operator_here();
      if (op == nullptr || precedence(op->op) < min) return left;
      ++pos_;
      const int p = precedence(op->op);
      // The operator is already taken, so the word is at 0 and its parenthesis at 1. Without the
      // parenthesis the word goes on to primary(), which refuses it as a reserved keyword.
      if (p == kCompare && (keyword("ANY") || keyword("ALL") || keyword("SOME")) && symbol("(", 1)) {
        left = quantified(std::move(left), op->op, offset);
        continue;
      }
      Parsed right = binary(p + 1);
      const int depth = std::max(left.depth, right.depth) + 1;
      left = make(Binary{op->op, std::move(left.expr), std::move(right.expr)}, depth, offset);
    }
  }

  // NOT is accepted only where a form that loose may stand: a = NOT b is refused, while a = (NOT
  // b) is fine. The operand is read at NOT's own level, so NOT a = b negates the comparison, and
  // NOT a AND b is (NOT a) AND b.
  Parsed negation(int min) {
    if (!keyword("NOT") || min > kNot) return prefix();
    const std::size_t offset = peek().offset;
    ++pos_;
    Nest nest(*this);
    Parsed operand = binary(kNot);
    return make(Unary{UnaryOp::Not, std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed is_form(Parsed left, std::size_t offset) {
    ++pos_;
    const bool negated = accept_keyword("NOT");
    if (accept_keyword("DISTINCT")) {
      expect_keyword("FROM");
      // One level tighter than IS, so that a IS DISTINCT FROM b IS NULL tests the result of the
      // comparison and not b alone.
      Parsed right = binary(kIs + 1);
      const int depth = std::max(left.depth, right.depth) + 1;
      return make(IsDistinct{std::move(left.expr), std::move(right.expr), negated}, depth, offset);
    }
    IsValue value;
    if (accept_keyword("NULL")) value = IsValue::Null;
    else if (accept_keyword("TRUE")) value = IsValue::True;
    else if (accept_keyword("FALSE")) value = IsValue::False;
    else if (accept_keyword("UNKNOWN")) value = IsValue::Unknown;
    else fail("expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM", peek().offset);
    return make(IsCheck{std::move(left.expr), negated, value}, left.depth + 1, offset);
  }

  Parsed predicate(Parsed left, bool negated, std::size_t offset) {
    if (negated) ++pos_;
    if (accept_keyword("IN")) {
      expect_symbol("(");
      // SELECT directly after the parenthesis makes this a subquery. With a second pair of
      // parentheses, IN ((SELECT ...)), it is a list whose single element is a subquery.
      if (keyword("SELECT")) {
        return query_in_parentheses(
            offset, left.depth, [&](QueryPtr q) { return InSubquery{std::move(left.expr), negated, std::move(q)}; });
      }
      InList in{std::move(left.expr), negated, {}};
      const int depth = std::max(left.depth, expression_list(in.list));
      expect_symbol(")");
      return make(std::move(in), depth + 1, offset);
    }
    if (accept_keyword("BETWEEN")) {
      // The bounds stop before AND because they are read at a tighter level. In x BETWEEN 1 AND 2
      // AND y the low bound is 1, the first AND belongs to BETWEEN, the high bound is 2, and the
      // second AND is left for the loop in binary().
      Parsed low = binary(kPredicate + 1);
      expect_keyword("AND");
      Parsed high = binary(kPredicate + 1);
      const int depth = std::max({left.depth, low.depth, high.depth}) + 1;
      return make(Between{std::move(left.expr), negated, std::move(low.expr), std::move(high.expr)}, depth, offset);
    }
    Like::Kind kind = Like::Plain;
    if (accept_keyword("ILIKE")) {
      kind = Like::ILike;
    } else if (accept_keyword("SIMILAR")) {
      expect_keyword("TO");
      kind = Like::SimilarTo;
    } else {
      expect_keyword("LIKE");
    }
    Parsed pattern = binary(kPredicate + 1);
    int depth = std::max(left.depth, pattern.depth);
    ExprPtr escape;
    if (accept_keyword("ESCAPE")) escape = tracked(binary(kPredicate + 1), depth);
    return make(Like{std::move(left.expr), negated, kind, std::move(pattern.expr), std::move(escape)}, depth + 1,
                offset);
  }

  Parsed quantified(Parsed left, BinaryOp op, std::size_t offset) {
    const Quantified::Word word = keyword("ANY")   ? Quantified::Any
                                  : keyword("ALL") ? Quantified::All
                                                   : Quantified::Some;
    // Past the word and its parenthesis, so `word` has to be read first. Of the node's query and
    // list exactly one is set, and the renderer chooses its form by whether the query is there.
    pos_ += 2;
    if (keyword("SELECT")) {
      return query_in_parentheses(offset, left.depth, [&](QueryPtr query) {
        return Quantified{std::move(left.expr), op, word, std::move(query), nullptr};
      });
    }
    Parsed list = expression();
    expect_symbol(")");
    const int depth = std::max(left.depth, list.depth) + 1;
    return make(Quantified{std::move(left.expr), op, word, nullptr, std::move(list.expr)}, depth, offset);
  }

  Parsed prefix() {
    UnaryOp op;
    if (symbol("-")) op = UnaryOp::Minus;
    else if (symbol("+")) op = UnaryOp::Plus;
    else if (symbol("~")) op = UnaryOp::BitwiseNot;
    else return postfix(primary());
    const std::size_t offset = peek().offset;
    ++pos_;
    Nest nest(*this);
    // The operand is another prefix form or a postfix one, so -a::int is -(a::int) and -a * b is
    // (-a) * b. A sign is never part of a number token: -5 is a minus applied to 5.
    Parsed operand = prefix();
    return make(Unary{op, std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed postfix(Parsed e) {
    for (;;) {
      const std::size_t offset = peek().offset;
      if (accept_symbol("::")) {
        std::string type = type_name(false);
        e = make(Cast{std::move(e.expr), std::move(type), true}, e.depth + 1, offset);
      } else if (accept_keyword("COLLATE")) {
        e = make(Collate{std::move(e.expr), name()}, e.depth + 1, offset);
      } else if (accept_symbol("[")) {
        // Accepts [i], [i:j], [:j], [i:] and [:]. A missing bound stays null, and `slice` is what
        // tells [i:] from [i]. Empty brackets fail in expression().
        Subscript s{std::move(e.expr), nullptr, nullptr, false};
        int depth = e.depth;
        if (!symbol(":")) s.lower = tracked(expression(), depth);
        if (accept_symbol(":")) {
          s.slice = true;
          if (!symbol("]")) s.upper = tracked(expression(), depth);
        }
        expect_symbol("]");
        e = make(std::move(s), depth + 1, offset);
      } else if (symbol(".") && at_ident(1)) {
        // A dotted name never gets here, because name() takes its parts: a.b is one Column with
        // two parts. This is for a dot after another form, as in (a).b or a[1].b.
        ++pos_;
        e = make(FieldAccess{std::move(e.expr), ident()}, e.depth + 1, offset);
      } else {
        return e;
      }
    }
  }

  // A type after AS in CAST or after `::`. Inside CAST the closing parenthesis
  // ends it, so any words may follow one another (TIMESTAMP(3) WITH TIME
  // ZONE); after `::` only the multi-word types SQL names, so that the words
  // after it stay the expression's.
  std::string type_name(bool in_cast) {
    if (peek().kind != Token::Word || (!in_cast && is_reserved_word(peek().text))) {
      fail("expected a type", peek().offset);
    }
    // The text is rebuilt from the tokens, with one space between words and none around sizes:
    // decimal ( 10, 2 ) becomes decimal(10,2). It can thus hold only words, numbers, parentheses,
    // commas and brackets, and the writer copies it out as it is.
    std::string type;
    bool sized = false;
    auto word = [&] {
      if (!type.empty()) type += ' ';
      type += tokens_[pos_++].text;
    };
    // At most one size is taken for a type. A second parenthesis is left unread, and in CAST the
    // closing parenthesis expected next then fails.
    auto size = [&] {
      if (sized || !symbol("(")) return;
      sized = true;
      ++pos_;
      type += '(';
      for (;;) {
        if (peek().kind != Token::NumberLit) fail("expected a number", peek().offset);
        type += tokens_[pos_++].text;
        if (!accept_symbol(",")) break;
        type += ',';
      }
      expect_symbol(")");
      type += ')';
    };
    if (in_cast) {
      while (peek().kind == Token::Word) {
        word();
        size();
      }
    } else {
      const std::string first = upper_text(peek().text);
      word();
      if (first == "DOUBLE" && keyword("PRECISION")) word();
      if (one_of(first, {"CHARACTER", "CHAR", "NATIONAL"}) && keyword("VARYING")) word();
      size();
      // All three words are checked before one is taken, so a WITH that starts something else is
      // not swallowed.
      if ((keyword("WITH") || keyword("WITHOUT")) && keyword("TIME", 1) && keyword("ZONE", 2)) {
        word();
        word();
        word();
      }
    }
    while (accept_symbol("[")) {
      type += '[';
      if (peek().kind == Token::NumberLit) type += tokens_[pos_++].text;
      expect_symbol("]");
      type += ']';
    }
    return type;
  }

  Parsed primary() {
    const Token& t = peek();
    const std::size_t offset = t.offset;
    switch (t.kind) {
      case Token::NumberLit: ++pos_; return make(Number{t.text}, 1, offset);
      case Token::StringLit: ++pos_; return make(String{t.text, t.string_kind}, 1, offset);
      case Token::Symbol:
        if (t.text == "(") {
          ++pos_;
          if (keyword("SELECT"))
            return query_in_parentheses(offset, 0, [](QueryPtr q) { return Subquery{std::move(q)}; });
          // Parentheses leave no node behind. The tree's shape holds the grouping, and write()
          // works out again where they are needed, so superfluous ones disappear when rendered.
          Parsed inner = expression();
          expect_symbol(")");
          return inner;
        }
        break;
      case Token::Word: {
        // The words with a meaning of their own come before the check for reserved words, because
        // NULL, TRUE, FALSE, CASE, CAST and EXISTS are reserved themselves and would be refused by
        // it.
        if (accept_keyword("NULL")) return make(Null{}, 1, offset);
        if (accept_keyword("TRUE")) return make(Boolean{true}, 1, offset);
        if (accept_keyword("FALSE")) return make(Boolean{false}, 1, offset);
        if (keyword("CASE")) return case_expression();
        if (keyword("CAST")) return cast();
        if (keyword("EXISTS")) {
          ++pos_;
          expect_symbol("(");
          if (!keyword("SELECT")) fail("expected SELECT", peek().offset);
          return query_in_parentheses(offset, 0, [](QueryPtr q) { return Exists{std::move(q)}; });
        }
        const std::string upper = upper_text(t.text);
        // These words are not reserved: they start a literal only when a plain text follows
        // directly. Otherwise date or time is an ordinary column or function name.
        if (one_of(upper, {"DATE", "TIME", "TIMESTAMP"}) && at_plain_string(1)) {
          pos_ += 2;
          return make(TypedLiteral{upper, tokens_[pos_ - 1].text}, 1, offset);
        }
        if (upper == "INTERVAL" && at_plain_string(1)) return interval();
        if (is_reserved_word(t.text)) fail("unexpected keyword " + t.text, offset);
        // These forms need the opening parenthesis right after an unquoted, undotted word.
        // EXTRACT, POSITION and OVERLAY have no plain call here, so POSITION(a, b) fails where IN
        // is expected. In double quotes the same names are ordinary functions.
        if (symbol("(", 1)) {
          if (upper == "EXTRACT") return extract();
          if (upper == "POSITION") return position();
          if (upper == "OVERLAY") return overlay();
          if (upper == "TRIM") return trim();
          if (upper == "SUBSTRING" || upper == "CEIL" || upper == "FLOOR") return keyword_or_call(upper);
        }
        return name_or_call();
      }
      case Token::QuotedIdent: return name_or_call();
      case Token::End: break;
    }
    fail("expected an expression", offset);
  }

  Parsed interval() {
    const std::size_t offset = peek().offset;
    pos_ += 2;
    // The text is not examined. The qualifier is rebuilt in upper case and stays empty when none
    // is given: day(3) to second(6) becomes DAY(3) TO SECOND(6).
    Interval i{tokens_[pos_ - 1].text, ""};
    auto field = [&] {
      i.qualifier += upper_text(tokens_[pos_++].text);
      if (accept_symbol("(")) {
        i.qualifier += '(';
        for (;;) {
          if (peek().kind != Token::NumberLit) fail("expected a number", peek().offset);
          i.qualifier += tokens_[pos_++].text;
          if (!accept_symbol(",")) break;
          i.qualifier += ',';
        }
        expect_symbol(")");
        i.qualifier += ')';
      }
    };
    auto at_field = [&](std::size_t ahead) {
      return peek(ahead).kind == Token::Word && interval_field(upper_text(peek(ahead).text));
    };
    if (at_field(0)) {
      field();
      // TO is taken only with a field after it. In CEIL(INTERVAL '1' TO DAY) no field precedes the
      // TO, so it is left for the form around the interval.
      if (keyword("TO") && at_field(1)) {
        ++pos_;
        i.qualifier += " TO ";
        field();
      }
    }
    return make(std::move(i), 1, offset);
  }

  // Past a keyword form's name and its opening parenthesis.
  void open_form() { pos_ += 2; }

  Parsed extract() {
    const std::size_t offset = peek().offset;
    open_form();
    Nest nest(*this);
    std::string field = field_word();
    expect_keyword("FROM");
    Parsed operand = expression();
    expect_symbol(")");
    return make(Extract{std::move(field), std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed position() {
    const std::size_t offset = peek().offset;
    open_form();
    Nest nest(*this);
    // The needle stops before IN, which would otherwise start a list.
    Parsed needle = binary(kPredicate + 1);
    expect_keyword("IN");
    Parsed haystack = expression();
    expect_symbol(")");
    const int depth = std::max(needle.depth, haystack.depth) + 1;
    return make(Position{std::move(needle.expr), std::move(haystack.expr)}, depth, offset);
  }

  Parsed overlay() {
    const std::size_t offset = peek().offset;
    open_form();
    Nest nest(*this);
    int depth = 0;
    Overlay o;
    o.operand = tracked(expression(), depth);
    expect_keyword("PLACING");
    o.placing = tracked(expression(), depth);
    expect_keyword("FROM");
    o.from = tracked(expression(), depth);
    if (accept_keyword("FOR")) o.length = tracked(expression(), depth);
    expect_symbol(")");
    return make(std::move(o), depth + 1, offset);
  }

  Parsed trim() {
    const std::size_t offset = peek().offset;
    Trim t{Trim::Unspecified, nullptr, nullptr};
    if (keyword("BOTH", 2)) t.where = Trim::Both;
    else if (keyword("LEADING", 2)) t.where = Trim::Leading;
    else if (keyword("TRAILING", 2)) t.where = Trim::Trailing;
    // Counted from TRIM itself, token 1 is the parenthesis and token 2 the first word inside.
    // TRIM(x) and TRIM('x' FROM y) both begin with an expression and go to keyword_or_call;
    // TRIM(FROM y) and the forms with BOTH, LEADING or TRAILING have to be read here.
    if (t.where == Trim::Unspecified && !keyword("FROM", 2)) return keyword_or_call("TRIM");
    open_form();
    Nest nest(*this);
    if (t.where != Trim::Unspecified) ++pos_;
    int depth = 0;
    if (!keyword("FROM")) t.what = tracked(expression(), depth);
    expect_keyword("FROM");
    t.operand = tracked(expression(), depth);
    expect_symbol(")");
    return make(std::move(t), depth + 1, offset);
  }

  // SUBSTRING, CEIL, FLOOR and TRIM have a keyword form and a plain call; the
  // word after the first argument tells which.
  Parsed keyword_or_call(std::string_view upper) {
    const std::size_t offset = peek().offset;
    // Nothing has been taken yet, so name_or_call can start over from the name. A star, DISTINCT
    // or an empty list cannot begin the keyword forms and would fail as a first expression.
    if (symbol("*", 2) || keyword("DISTINCT", 2) || symbol(")", 2)) return name_or_call();
    Name n{ident()};
    ++pos_;  // the parenthesis
    Nest nest(*this);
    int depth = 0;
    ExprPtr first = tracked(expression(), depth);
    // Either part may be missing but not both, and FROM must come before FOR. With a comma
    // instead, SUBSTRING(x, 1, 2) falls through to the plain call below and keeps its name as
    // written.
    if (upper == "SUBSTRING" && (keyword("FROM") || keyword("FOR"))) {
      Substring s{std::move(first), nullptr, nullptr};
      if (accept_keyword("FROM")) s.from = tracked(expression(), depth);
      if (accept_keyword("FOR")) s.length = tracked(expression(), depth);
      expect_symbol(")");
      return make(std::move(s), depth + 1, offset);
    }
    if (upper == "TRIM" && accept_keyword("FROM")) {
      Trim t{Trim::Unspecified, std::move(first), tracked(expression(), depth)};
      expect_symbol(")");
      return make(std::move(t), depth + 1, offset);
    }
    if ((upper == "CEIL" || upper == "FLOOR") && accept_keyword("TO")) {
      std::string field = field_word();
      expect_symbol(")");
      return make(CeilFloor{upper == "FLOOR", std::move(first), std::move(field)}, depth + 1, offset);
    }
    Function f{std::move(n), false, {}, nullptr, std::nullopt};
    f.args.push_back(std::move(first));
    if (accept_symbol(",")) depth = std::max(depth, expression_list(f.args));
    expect_symbol(")");
    return call_suffix(std::move(f), depth, offset);
  }

  Parsed name_or_call() {
    const std::size_t offset = peek().offset;
    Name n = name();
    if (!symbol("(")) return make(Column{std::move(n)}, 1, offset);
    ++pos_;
    Nest nest(*this);
    Function f{std::move(n), false, {}, nullptr, std::nullopt};
    int depth = 0;
    // The star counts as an argument only when it stands alone, as in COUNT(*). It is stored as a
    // Wildcard without a qualifier, so the writer needs no special case for it.
    if (symbol("*") && symbol(")", 1)) {
      ++pos_;
      f.args.push_back(make(Wildcard{}, 1, offset).expr);
      depth = 1;
    } else if (!symbol(")")) {
      f.distinct = accept_keyword("DISTINCT");
      depth = expression_list(f.args);
    }
    expect_symbol(")");
    return call_suffix(std::move(f), depth, offset);
  }

  // FILTER (WHERE ...) and OVER (...) after a call's arguments. Neither word
  // is reserved, so each counts only with what must follow it.
  Parsed call_suffix(Function f, int depth, std::size_t offset) {
    // Looking three tokens ahead keeps filter usable as an alias: in SELECT sum(x) filter FROM t
    // it is one.
    if (keyword("FILTER") && symbol("(", 1) && keyword("WHERE", 2)) {
      pos_ += 3;
      f.filter = tracked(expression(), depth);
      expect_symbol(")");
    }
    // Likewise in SELECT sum(x) over FROM t: FROM is reserved and so no window name, which leaves
    // over to be the alias.
    if (keyword("OVER") && (symbol("(", 1) || at_ident(1))) {
      ++pos_;
      f.over = window(depth);
    }
    return make(std::move(f), depth + 1, offset);
  }

  // Either a bare window name or a definition in parentheses, never both, so write_window needs to
  // look only at the name first. Inside the parentheses each part is optional but the order is
  // fixed: OVER () is accepted, and a window name in there is refused.
  Window window(int& depth) {
    Window w;
    if (!accept_symbol("(")) {
      w.name = ident();
      return w;
    }
    Nest nest(*this);
    if (accept_keyword("PARTITION")) {
      expect_keyword("BY");
      depth = std::max(depth, expression_list(w.partition));
    }
    if (accept_keyword("ORDER")) {
      expect_keyword("BY");
      do {
        OrderItem item;
        item.expr = tracked(expression(), depth);
        if (accept_keyword("ASC")) item.direction = OrderItem::Asc;
        else if (accept_keyword("DESC")) item.direction = OrderItem::Desc;
        if (keyword("NULLS") && (keyword("FIRST", 1) || keyword("LAST", 1))) {
          item.nulls = keyword("FIRST", 1) ? OrderItem::First : OrderItem::Last;
          pos_ += 2;
        }
        w.order.push_back(std::move(item));
      } while (accept_symbol(","));
    }
    Frame::Unit unit;
    bool framed = true;
    if (accept_keyword("ROWS")) unit = Frame::Rows;
    else if (accept_keyword("RANGE")) unit = Frame::Range;
    else if (accept_keyword("GROUPS")) unit = Frame::Groups;
    else framed = false;
    // `unit` has a value only when one of the three words was found, so it must not be read
    // outside this branch. Whether the start bound lies before the end bound is not checked.
    if (framed) {
      if (accept_keyword("BETWEEN")) {
        FrameBound start = frame_bound(depth);
        expect_keyword("AND");
        w.frame = Frame{unit, std::move(start), frame_bound(depth)};
      } else {
        w.frame = Frame{unit, frame_bound(depth), std::nullopt};
      }
    }
    expect_symbol(")");
    return w;
  }

  FrameBound frame_bound(int& depth) {
    // UNBOUNDED is not reserved and counts as the keyword only with its direction after it.
    // Anything else is read as an offset expression, which may begin with a column of that name.
    if (keyword("UNBOUNDED") && (keyword("PRECEDING", 1) || keyword("FOLLOWING", 1))) {
      const bool preceding = keyword("PRECEDING", 1);
      pos_ += 2;
      return {preceding ? FrameBound::UnboundedPreceding : FrameBound::UnboundedFollowing, nullptr};
    }
    if (accept_keyword("CURRENT")) {
      expect_keyword("ROW");
      return {FrameBound::CurrentRow, nullptr};
    }
    ExprPtr offset = tracked(expression(), depth);
    if (accept_keyword("PRECEDING")) return {FrameBound::Preceding, std::move(offset)};
    expect_keyword("FOLLOWING");
    return {FrameBound::Following, std::move(offset)};
  }

  Parsed case_expression() {
    const std::size_t offset = peek().offset;
    ++pos_;
    Nest nest(*this);
    Case c;
    int depth = 0;
    auto take = [&](ExprPtr& slot) { slot = tracked(expression(), depth); };
    // An expression before the first WHEN makes this the form that compares one operand; otherwise
    // the operand stays null. At least one WHEN is required, and a missing ELSE leaves `otherwise`
    // null.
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
    std::string type = type_name(true);
    expect_symbol(")");
    return make(Cast{std::move(operand.expr), std::move(type), false}, operand.depth + 1, offset);
  }

  std::vector<Token> tokens_;
  // Index of the next unread token.
  std::size_t pos_ = 0;
  int nesting_ = 0;
};

// ---------------------------------------------------------------- renderer

struct PrecedenceOf {
  // Each level here must be the one at which the parser builds the same node. Too high a level
  // would drop parentheses the tree needs, and the text would be read back as a different tree.
  int operator()(const Unary& u) const { return u.op == UnaryOp::Not ? kNot : kPrefix; }
  int operator()(const Binary& b) const { return precedence(b.op); }
  int operator()(const IsCheck&) const { return kIs; }
  int operator()(const IsDistinct&) const { return kIs; }
  int operator()(const Quantified&) const { return kCompare; }
  int operator()(const InList&) const { return kPredicate; }
  int operator()(const InSubquery&) const { return kPredicate; }
  int operator()(const Between&) const { return kPredicate; }
  int operator()(const Like&) const { return kPredicate; }
  // The two spellings differ in strength: CAST(x AS t) is closed by its own parentheses, while
  // x::t is open on its left.
  int operator()(const Cast& c) const { return c.postfix ? kPostfix : kPrimary; }
  int operator()(const Collate&) const { return kPostfix; }
  int operator()(const Subscript&) const { return kPostfix; }
  int operator()(const FieldAccess&) const { return kPostfix; }
  // Catches the node types without an overload above and never puts parentheses around them. A new
  // form that can be split by a neighbouring operator needs its own overload, and the compiler
  // will not ask for it.
  int operator()(const auto&) const { return kPrimary; }
};

int precedence(const Expr& e) { return std::visit(PrecedenceOf{}, e.node); }

// The reverse of read_quoted: it's becomes 'it''s'.
void write_quoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

// An unquoted name that is not reserved goes out exactly as stored. Whoever builds a tree by other
// means than the parser must set `quoted` for text that is not a single word.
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

// `min_precedence` is the loosest level the position can take. The default of 0 suits operands
// that are enclosed by keywords, commas or brackets, where nothing outside can pull them apart.
void write(std::string& out, const Expr& e, int min_precedence = 0);
void write_statement(std::string& out, const Statement& statement);

template <class List>
void write_list(std::string& out, const List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, *list[i]);
  }
}

void write_query(std::string& out, const Query& q) {
  out += '(';
  write_statement(out, q.statement);
  out += ')';
}

void write_bound(std::string& out, const FrameBound& b) {
  switch (b.kind) {
    case FrameBound::UnboundedPreceding: out += "UNBOUNDED PRECEDING"; return;
    case FrameBound::UnboundedFollowing: out += "UNBOUNDED FOLLOWING"; return;
    case FrameBound::CurrentRow: out += "CURRENT ROW"; return;
    case FrameBound::Preceding:
    case FrameBound::Following: {
      // A column named unbounded would read as the keyword.
      const auto* column = std::get_if<Column>(&b.offset->node);
      const bool wrap = column != nullptr && column->name.size() == 1 && !column->name[0].quoted &&
                        upper_text(column->name[0].text) == "UNBOUNDED";
      if (wrap) out += '(';
      write(out, *b.offset);
      if (wrap) out += ')';
      out += b.kind == FrameBound::Preceding ? " PRECEDING" : " FOLLOWING";
      return;
    }
  }
}

void write_window(std::string& out, const Window& w) {
  out += " OVER ";
  if (w.name) {
    write_ident(out, *w.name);
    return;
  }
  out += '(';
  // Empty until a clause has been written, so that the first one follows the parenthesis directly
  // whichever it is, as in OVER (ORDER BY a), and the later ones are set off by a space.
  std::string_view gap;
  if (!w.partition.empty()) {
    out += "PARTITION BY ";
    write_list(out, w.partition);
    gap = " ";
  }
  if (!w.order.empty()) {
    out += gap;
    out += "ORDER BY ";
    for (std::size_t i = 0; i < w.order.size(); ++i) {
      if (i > 0) out += ", ";
      write(out, *w.order[i].expr);
      if (w.order[i].direction != OrderItem::Unspecified)
        out += w.order[i].direction == OrderItem::Asc ? " ASC" : " DESC";
      if (w.order[i].nulls != OrderItem::Default)
        out += w.order[i].nulls == OrderItem::First ? " NULLS FIRST" : " NULLS LAST";
    }
    gap = " ";
  }
  if (w.frame) {
    out += gap;
    out += w.frame->unit == Frame::Rows ? "ROWS " : w.frame->unit == Frame::Range ? "RANGE " : "GROUPS ";
    if (w.frame->end) {
      out += "BETWEEN ";
      write_bound(out, w.frame->start);
      out += " AND ";
      write_bound(out, *w.frame->end);
    } else {
      write_bound(out, w.frame->start);
    }
  }
  out += ')';
}

// One overload for each node type; std::visit does not compile if one is missing. A writer does
// not decide on parentheses around its own node. It passes each operand the level its position
// needs, the same one the parser used to read it, and write() does the rest.
struct Writer {
  std::string& out;

  // The operand of a postfix form. A name or a number written before `.f`
  // would read as one longer name or number, a COLLATE's name would take
  // the field as its own part, and a type after `::` would take `[i]` as an
  // array bound: those are put in parentheses too.
  void postfix_operand(const Expr& operand, bool field, bool subscript) const {
    const bool wrap =
        (field && (std::holds_alternative<Column>(operand.node) || std::holds_alternative<Number>(operand.node) ||
                   std::holds_alternative<Collate>(operand.node))) ||
        (subscript && std::holds_alternative<Cast>(operand.node) && std::get<Cast>(operand.node).postfix);
    if (wrap) out += '(';
    // With parentheses already written the operand needs no second pair, hence the 0. Without
    // them, a looser operand gets its own from write(), as in (a + b).f.
    write(out, operand, wrap ? 0 : kPostfix);
    if (wrap) out += ')';
  }

  void operator()(const Column& c) const { write_name(out, c.name); }
  void operator()(const Wildcard& w) const {
    write_name(out, w.qualifier);
    if (!w.qualifier.empty()) out += '.';
    out += '*';
  }
  void operator()(const Number& n) const { out += n.text; }
  void operator()(const String& s) const {
    switch (s.kind) {
      case String::Plain: write_quoted(out, s.value, '\''); return;
      case String::National:
        out += 'N';
        write_quoted(out, s.value, '\'');
        return;
      case String::Escape: out += "E'"; break;
      case String::Hex: out += "X'"; break;
      case String::Bit: out += "B'"; break;
    }
    // Already in written form: the digits, or an escape text whose quotes are doubled.
    out += s.value;
    out += '\'';
  }
  void operator()(const Boolean& b) const { out += b.value ? "TRUE" : "FALSE"; }
  void operator()(const Null&) const { out += "NULL"; }
  void operator()(const TypedLiteral& t) const {
    out += t.type;
    out += ' ';
    write_quoted(out, t.value, '\'');
  }
  void operator()(const Interval& i) const {
    out += "INTERVAL ";
    write_quoted(out, i.value, '\'');
    if (!i.qualifier.empty()) {
      out += ' ';
      out += i.qualifier;
    }
  }
  void operator()(const Unary& u) const {
    if (u.op == UnaryOp::Not) {
      out += "NOT ";
      // NOT's own level is enough, so NOT NOT a goes without parentheses, while the looser AND and
      // OR get them: NOT (a OR b).
      write(out, *u.operand, kNot);
      return;
    }
    out += u.op == UnaryOp::Minus ? '-' : u.op == UnaryOp::Plus ? '+' : '~';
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
    // The right operand must bind one level tighter, matching the left grouping of the parser. The
    // tree for a - (b - c) keeps its parentheses, and the one for (a - b) - c is written a - b -
    // c.
    write(out, *b.right, p + 1);
  }
  void operator()(const IsCheck& c) const {
    write(out, *c.operand, kIs);
    out += c.negated ? " IS NOT " : " IS ";
    // Indexed by the enum's value, so the order here must be the order in which IsValue declares
    // its values.
    static constexpr std::string_view kValues[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
    out += kValues[static_cast<int>(c.value)];
  }
  void operator()(const IsDistinct& d) const {
    write(out, *d.left, kIs);
    out += d.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
    write(out, *d.right, kIs + 1);
  }
  void operator()(const InList& in) const {
    write(out, *in.operand, kPredicate);
    out += in.negated ? " NOT IN (" : " IN (";
    write_list(out, in.list);
    out += ')';
  }
  void operator()(const InSubquery& in) const {
    write(out, *in.operand, kPredicate);
    out += in.negated ? " NOT IN " : " IN ";
    write_query(out, *in.query);
  }
  void operator()(const Exists& e) const {
    out += "EXISTS ";
    write_query(out, *e.query);
  }
  void operator()(const Subquery& s) const { write_query(out, *s.query); }
  void operator()(const Quantified& q) const {
    write(out, *q.left, kCompare);
    out += ' ';
    out += op_text(q.op);
    out += q.word == Quantified::Any ? " ANY " : q.word == Quantified::All ? " ALL " : " SOME ";
    if (q.query) {
      write_query(out, *q.query);
    } else {
      out += '(';
      write(out, *q.list);
      out += ')';
    }
  }
  void operator()(const Between& b) const {
    write(out, *b.operand, kPredicate);
    out += b.negated ? " NOT BETWEEN " : " BETWEEN ";
    // A bound containing AND or a comparison is looser than this level and gets parentheses;
    // without them its AND would be taken for the one between the bounds.
    write(out, *b.low, kPredicate + 1);
    out += " AND ";
    write(out, *b.high, kPredicate + 1);
  }
  void operator()(const Like& l) const {
    write(out, *l.operand, kPredicate);
    out += l.negated ? " NOT " : " ";
    out += l.kind == Like::Plain ? "LIKE " : l.kind == Like::ILike ? "ILIKE " : "SIMILAR TO ";
    write(out, *l.pattern, kPredicate + 1);
    if (l.escape) {
      out += " ESCAPE ";
      write(out, *l.escape, kPredicate + 1);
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
    if (c.postfix) {
      postfix_operand(*c.operand, false, false);
      out += "::";
      out += c.type;
      return;
    }
    out += "CAST(";
    write(out, *c.operand);
    out += " AS ";
    out += c.type;
    out += ')';
  }
  void operator()(const Extract& e) const {
    out += "EXTRACT(";
    out += e.field;
    out += " FROM ";
    write(out, *e.operand);
    out += ')';
  }
  void operator()(const Substring& s) const {
    out += "SUBSTRING(";
    write(out, *s.operand);
    if (s.from) {
      out += " FROM ";
      write(out, *s.from);
    }
    if (s.length) {
      out += " FOR ";
      write(out, *s.length);
    }
    out += ')';
  }
  void operator()(const Position& p) const {
    out += "POSITION(";
    // A needle that is itself an IN test gets parentheses here, as its IN would otherwise be read
    // as the one that belongs to POSITION.
    write(out, *p.needle, kPredicate + 1);
    out += " IN ";
    write(out, *p.haystack);
    out += ')';
  }
  void operator()(const Trim& t) const {
    // Indexed by Trim's enum, with the empty text for Unspecified, so the order must match its
    // declaration.
    static constexpr std::string_view kWhere[] = {"", "BOTH ", "LEADING ", "TRAILING "};
    out += "TRIM(";
    out += kWhere[t.where];
    if (t.what) {
      write(out, *t.what);
      out += ' ';
    }
    // FROM is always written in this form, even with no characters given, as in TRIM(BOTH FROM x).
    // The call TRIM(x) is a Function node and does not come here.
    out += "FROM ";
    write(out, *t.operand);
    out += ')';
  }
  void operator()(const Overlay& o) const {
    out += "OVERLAY(";
    write(out, *o.operand);
    out += " PLACING ";
    write(out, *o.placing);
    out += " FROM ";
    write(out, *o.from);
    if (o.length) {
      out += " FOR ";
      write(out, *o.length);
    }
    out += ')';
  }
  void operator()(const CeilFloor& c) const {
    out += c.floor ? "FLOOR(" : "CEIL(";
    // An interval's qualifier would take `TO f` as its own end field.
    const auto* interval = std::get_if<Interval>(&c.operand->node);
    const bool wrap = interval != nullptr && !interval->qualifier.empty();
    if (wrap) out += '(';
    write(out, *c.operand);
    if (wrap) out += ')';
    out += " TO ";
    out += c.field;
    out += ')';
  }
  void operator()(const Collate& c) const {
    postfix_operand(*c.operand, false, false);
    out += " COLLATE ";
    write_name(out, c.collation);
  }
  void operator()(const Subscript& s) const {
    postfix_operand(*s.operand, false, true);
    out += '[';
    if (s.lower) write(out, *s.lower);
    if (s.slice) out += ':';
    if (s.upper) write(out, *s.upper);
    out += ']';
  }
  void operator()(const FieldAccess& f) const {
    postfix_operand(*f.operand, true, false);
    out += '.';
    write_ident(out, f.field);
  }
  void operator()(const Function& f) const {
    write_name(out, f.name);
    out += '(';
    if (f.distinct) out += "DISTINCT ";
    write_list(out, f.args);
    out += ')';
    if (f.filter) {
      out += " FILTER (WHERE ";
      write(out, *f.filter);
      out += ')';
    }
    if (f.over) write_window(out, *f.over);
  }
};

void write(std::string& out, const Expr& e, int min_precedence) {
  // In (a + b) * c the left operand is written with the multiplicative level; the sum is looser
  // and gets parentheses. In a * b + c the product is tighter than the additive level and gets
  // none.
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
      // AS is written even if the source left it out: SELECT a b comes back as SELECT a AS b.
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

void write_statement(std::string& out, const Statement& statement) {
  if (const auto* s = std::get_if<Select>(&statement)) {
    write_select(out, *s);
    return;
  }
  const auto& c = std::get<Compound>(statement);
  write_select(out, c.first);
  for (const auto& part : c.rest) {
    out += set_op_text(part.op);
    write_quantifier(out, part.quantifier);
    write_select(out, part.select);
  }
}

}  // namespace

Result<std::vector<Statement>, ParseError> parse_statements(std::string_view text) {
  // word_start accepts any byte from 0x80 up, so broken sequences have to be refused before the
  // text is split. The offset is always 0 here and does not point at the bad byte.
  if (!is_utf8(text)) return err(ParseError{"invalid UTF-8", 0});
  try {
    // The whole text is split before any of it is parsed, so a text with an unterminated literal
    // at its end reports that, even if a grammar error stands earlier.
    return Parser(tokenize(text)).statements();
  } catch (Failure& f) {
    return err(std::move(f.error));
  }
}

// The text is normalised: comments, extra white space and superfluous parentheses are gone, and no
// semicolon is added. Keywords come out in upper case, while unquoted names and type words keep
// their spelling.
std::string render(const Statement& statement) {
  std::string out;
  write_statement(out, statement);
  return out;
}

// No parentheses are put around the whole, so a caller that sets the result beside an operator
// must add them: a OR b placed after x AND would otherwise be regrouped.
std::string render(const Expr& expr) {
  std::string out;
  write(out, expr);
  return out;
}

// Narrower than what tokenize accepts as a word, since non-ASCII letters are refused. It does not
// look at reserved words, so select passes; that needs is_reserved_word as well.
bool is_simple_identifier(std::string_view text) {
  if (text.empty() || !(ascii_alpha(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
}

bool is_reserved_word(std::string_view text) {
  // Just spares the copy and the search for long texts. The limit must stay at or above the length
  // of the longest entry in kReserved, or that entry would never be found.
  if (text.size() > 16) return false;  // longer than any reserved word
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  return std::binary_search(kReserved.begin(), kReserved.end(), upper);
}

}  // namespace korvane::query::sql
