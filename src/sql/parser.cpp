/*
 * Turns the text of SQL statements into syntax trees by recursive descent over a token vector,
 * with a precedence climb for the operators. parse_statements checks the encoding, runs the lexer
 * and hands the tokens to a Parser, whose methods share one cursor and a count of open nestings.
 * Each method starts with the cursor on its first token, or just past the tokens its caller has
 * taken, and leaves it on the first token it does not use. Subtrees travel upwards as Parsed
 * values, a node with the depth of its tree, and make checks that depth as each node is built. A
 * syntax error is thrown as a Failure from wherever it is found, which ends the whole parse, so no
 * step needs to restore the cursor.
 */
#include "sql/parser.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/ascii.h"
#include "core/quoted.h"
#include "sql/lexer.h"
#include "sql/precedence.h"
#include "sql/words.h"

namespace korvane::sql {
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
// A leaf has depth 1 and each parent adds one to its deepest child. A chain a OR b OR ... of n
// plain columns has depth n, so 1000 operands pass and the 1001st is refused.
constexpr int kMaxTreeDepth = 1000;

// Thrown within the descent only, so that each step reads as the grammar
// does; parse_statements turns it into its error value.
struct Failure {
  ParseError error;
};

// [[noreturn]] lets callers end a branch or a whole function with fail and no return value, as
// is_form and primary do.
[[noreturn]] void fail(std::string message, std::size_t offset) {
  throw Failure{ParseError{std::move(message), offset}};
}

// The comparison is exact, so `upper` must already be in upper case, as must the words of the
// list.
bool one_of(std::string_view upper, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), upper) != words.end();
}

// These words end an INTERVAL literal as its qualifier. A word outside the list is left for
// whatever follows the literal, such as an alias.
bool interval_field(std::string_view upper) {
  return one_of(upper, {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND"});
}

// An expression and the depth of its tree.
struct Parsed {
  // Null once tracked or a node constructor has moved it out; `depth` stays readable after that,
  // which the callers rely on when they compute the parent's depth.
  ExprPtr expr;
  int depth;
};

// Nodes enter the tree through here, so the depth limit is checked before a node gets its place on
// the heap. The caller passes the depth of the finished node, its own level included. `offset`
// serves the error message and is not stored.
template <class Node>
Parsed make(Node node, int depth, std::size_t offset) {
  if (depth > kMaxTreeDepth) fail("expression nested too deeply", offset);
  return {std::make_unique<Expr>(Expr{std::move(node)}), depth};
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Semicolons separate statements and may repeat or stand at either end: `;;SELECT 1;` gives one
  // statement and an empty text gives none. Each statement starts with its own depth of 0.
  std::vector<Statement> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (symbol(";")) ++pos_;
      if (peek().kind == Token::End) return out;
      int depth = 0;
      out.push_back(statement(depth));
      // Without this check `SELECT 1 2` would reach the next round and be reported as a missing
      // SELECT, away from the real cause.
      if (!symbol(";") && peek().kind != Token::End) fail("unexpected text after the statement", peek().offset);
    }
  }

 private:
  // RAII count of the descent's nesting.
  class Nest {
   public:
    // The 200th open nesting passes and the 201st is refused. One construct may cost more than
    // one: f(f(a)) opens five, one for each of the three expressions and one for each of the two
    // calls. If this throws, the destructor does not run and the count stays raised, which does
    // not matter because the failure ends the parse.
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

  // Looking past the end yields the last token, which is End, so lookahead needs no bounds check.
  // The vector must not be empty, or size() - 1 would wrap around. The reference stays valid while
  // the cursor moves, since the tokens are not changed during the parse.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  bool symbol(std::string_view s, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Symbol && t.text == s;
  }
  // `k` must be in upper case; the token may be in any case. A quoted identifier has another kind,
  // so "select" in double quotes does not match SELECT.
  bool keyword(std::string_view k, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Word && ascii::equals_upper(t.text, k);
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
    // Reserved words are refused here so that the keyword after a name or an expression, such as
    // FROM, is not taken as a name or an alias.
    const Token& t = peek(ahead);
    return t.kind == Token::QuotedIdent || (t.kind == Token::Word && !is_reserved_word(t.text));
  }
  Ident ident() {
    if (!at_ident()) fail("expected an identifier", peek().offset);
    const Token& t = tokens_[pos_++];
    // The quoted flag goes along with the text because the lexer has already removed the quotes,
    // and a and "a" would look alike without it.
    return Ident{t.text, t.kind == Token::QuotedIdent};
  }
  Name name() {
    Name out{ident()};
    // The dot is taken only together with the name after it. In `a.*` it stays in place, and the
    // caller decides what it means.
    while (symbol(".") && at_ident(1)) {
      ++pos_;
      out.push_back(ident());
    }
    return out;
  }
  // A field name of EXTRACT, CEIL ... TO or an interval: one word, in upper case.
  std::string field_word() {
    if (peek().kind != Token::Word) fail("expected a field", peek().offset);
    return ascii::uppered(tokens_[pos_++].text);
  }
  // A plain or dollar-quoted text right here, as the value of a typed literal.
  bool at_plain_string(std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::StringLit && peek(ahead).string_kind == String::Plain;
  }

  // -------------------------------------------------------- statements

  Statement statement(int& depth) {
    // `depth` collects the deepest expression of all the SELECTs joined here, so a subquery counts
    // with its deepest part. The parts are kept as a flat list in the order written, with no
    // grouping by operator; a single SELECT is returned without a Compound around it.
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

  Quantifier quantifier() {
    if (accept_keyword("ALL")) return Quantifier::All;
    if (accept_keyword("DISTINCT")) return Quantifier::Distinct;
    return Quantifier::None;
  }

  // Raises the running depth of a form to that of one more operand and hands over the operand's
  // tree. A form starts at 0 or at the depth of an operand it already has, passes each operand
  // through here and adds its own level at the end.
  ExprPtr tracked(Parsed p, int& depth) {
    depth = std::max(depth, p.depth);
    return std::move(p.expr);
  }

  // The clauses are tried once each in this order, so one out of place is left unread and refused
  // by the caller. A missing WHERE or LIMIT leaves its pointer null.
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
    // For `a.b.*` k runs 0, 2, 4 and finds the star at 4. For `a.b * c` it stops at 2, on b, so
    // the star is left to be read as a multiplication.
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
    // AS is optional, but a name must follow it when present. ident refuses a reserved word in
    // both cases, so such an alias has to be quoted.
    if (accept_keyword("AS") || at_ident()) item.alias = ident();
    return item;
  }

  // The query of `(SELECT ...)`, the opening parenthesis already taken;
  // `depth` is that of the other operands of the form `wrap` makes.
  Parsed query_in_parentheses(std::size_t offset, int depth, auto wrap) {
    // `depth` is a local copy here. statement raises it to the deepest expression of the query, so
    // the new node lies one level above both the query and the other operands.
    Nest nest(*this);
    auto query = std::make_unique<Query>(Query{statement(depth)});
    expect_symbol(")");
    // `wrap` runs after the query and its closing parenthesis are read. The callers' lambdas hold
    // their locals by reference and move the left operand out at this point, not earlier.
    return make(wrap(std::move(query)), depth + 1, offset);
  }

  // -------------------------------------------------------- expressions

  Parsed expression() {
    // Brackets, arguments and clauses come back through here, which is what makes the count follow
    // the input. The climb starts at level 0, so operators of every level are accepted.
    Nest nest(*this);
    return binary(0);
  }

  // Comma-separated expressions; returns the depth of the deepest.
  int expression_list(std::vector<ExprPtr>& out) {
    int depth = 0;
    do {
      out.push_back(tracked(expression(), depth));
    } while (accept_symbol(","));
    return depth;
  }

  // Word operators are looked up in upper case, with the flag keeping them apart from symbols. A
  // quoted identifier falls through to nullptr and cannot act as an operator.
  const OperatorText* operator_here() const {
    const Token& t = peek();
    if (t.kind == Token::Word) return find_operator(ascii::uppered(t.text), true);
    if (t.kind == Token::Symbol) return find_operator(t.text, false);
    return nullptr;
  }

  // Every form binding at least as tightly as `min`, climbing the precedence
  // table: each step to the right asks for a tighter level than its operator's,
  // so the recursion here is as deep as the table, not as the input.
  Parsed binary(int min) {
    // Operands are joined to `left` in a loop. When an operator binds less tightly than `min`, the
    // method returns without taking it, and a caller further out, with a lower `min`, finds it at
    // the cursor.
    Parsed left = unary(min);
    for (;;) {
      const std::size_t offset = peek().offset;
      // All three words are checked before one is taken, so an AT without the other two is not
      // consumed here.
      if (keyword("AT") && keyword("TIME", 1) && keyword("ZONE", 2)) {
        if (kAtTimeZone < min) return left;
        pos_ += 3;
        Parsed zone = binary(kAtTimeZone + 1);
        const int depth = std::max(left.depth, zone.depth) + 1;
        left = make(AtTimeZone{std::move(left.expr), std::move(zone.expr)}, depth, offset);
        continue;
      }
      if (keyword("COLLATE")) {
        if (kCollate < min) return left;
        ++pos_;
        left = make(Collate{std::move(left.expr), name()}, left.depth + 1, offset);
        continue;
      }
      if (keyword("IS")) {
        if (kIs < min) return left;
        left = is_form(std::move(left), offset);
        continue;
      }
      // k is the number of words to skip before the predicate's own keyword: 1 in `a NOT IN
      // (...)`, 0 in `a IN (...)`. NOT is taken later, in predicate, once the level is known to
      // fit.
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
      // Only a comparison gives ANY, ALL and SOME this meaning, and only before a parenthesis.
      // This must come before the operand is read, as binary would parse `ANY(...)` as an ordinary
      // expression.
      if (p == kCompare && (keyword("ANY") || keyword("ALL") || keyword("SOME")) && symbol("(", 1)) {
        left = quantified(std::move(left), op->op, offset);
        continue;
      }
      // Asking for p + 1 makes equal operators group to the left. In a - b - c the right side of
      // the first minus stops at b, the loop builds (a - b), and the second minus takes that as
      // its left side. With p it would build a - (b - c).
      Parsed right = binary(p + 1);
      const int depth = std::max(left.depth, right.depth) + 1;
      left = make(Binary{op->op, std::move(left.expr), std::move(right.expr)}, depth, offset);
    }
  }

  // A prefix operator's operand is all that binds more tightly than the
  // operator itself, wherever it stands: the `~` of a * ~b + c takes b + c.
  // NOT is read only where nothing tighter is asked for (a = NOT b is refused).
  Parsed unary(int min) {
    UnaryOp op;
    int operand_level;
    if (keyword("NOT") && min <= kNot) {
      op = UnaryOp::Not;
      operand_level = kNot;
    } else if (symbol("~")) {
      op = UnaryOp::BitwiseNot;
      operand_level = kOperator + 1;
    } else if (symbol("-") || symbol("+")) {
      op = symbol("-") ? UnaryOp::Minus : UnaryOp::Plus;
      // A sign takes a primary with its postfix forms and no binary operator: -a::int is the minus
      // of a::int, while -a * b multiplies -a by b. NOT asks for its own level instead, so NOT NOT
      // a nests.
      operand_level = kSign;
    } else {
      return postfix(primary());
    }
    const std::size_t offset = peek().offset;
    ++pos_;
    // Prefix operators recurse without passing through expression, so a long run of them such as
    // `- - - a` needs its own count.
    Nest nest(*this);
    Parsed operand = operand_level == kSign ? unary(kSign) : binary(operand_level);
    return make(Unary{op, std::move(operand.expr)}, operand.depth + 1, offset);
  }

  Parsed is_form(Parsed left, std::size_t offset) {
    ++pos_;
    const bool negated = accept_keyword("NOT");
    if (accept_keyword("DISTINCT")) {
      expect_keyword("FROM");
      // One level above IS, so that in `a IS DISTINCT FROM b IS NULL` the right side is b and the
      // loop in binary applies IS NULL to the whole comparison.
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

  // The caller has already seen the keyword after the optional NOT, so the final branch for LIKE
  // cannot miss. `offset` is that of the NOT when there is one.
  Parsed predicate(Parsed left, bool negated, std::size_t offset) {
    if (negated) ++pos_;
    if (accept_keyword("IN")) {
      expect_symbol("(");
      // One token decides between a subquery and a list. An empty list is refused, since
      // expression_list asks for at least one expression.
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
      const bool symmetric = accept_keyword("SYMMETRIC");
      // Both bounds are read above the predicate level so that the first AND ends the low one. In
      // `a BETWEEN 1 AND 2 AND c`, a plain expression() would swallow `1 AND 2 AND c` as the low
      // bound; this way the second AND goes back to the outer climb.
      Parsed low = binary(kPredicate + 1);
      expect_keyword("AND");
      Parsed high = binary(kPredicate + 1);
      const int depth = std::max({left.depth, low.depth, high.depth}) + 1;
      return make(Between{std::move(left.expr), negated, std::move(low.expr), std::move(high.expr), symmetric}, depth,
                  offset);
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
    // Stays null without ESCAPE, which keeps a missing escape apart from one written as an empty
    // string.
    ExprPtr escape;
    if (accept_keyword("ESCAPE")) escape = tracked(binary(kPredicate + 1), depth);
    return make(Like{std::move(left.expr), negated, kind, std::move(pattern.expr), std::move(escape)}, depth + 1,
                offset);
  }

  Parsed quantified(Parsed left, BinaryOp op, std::size_t offset) {
    const Quantified::Word word = keyword("ANY")   ? Quantified::Any
                                  : keyword("ALL") ? Quantified::All
                                                   : Quantified::Some;
    // Past the quantifier word and the parenthesis that binary has already checked. Exactly one of
    // the two sources is set in the node: the query after SELECT, otherwise the array expression.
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

  // Applied to a primary before any operator is considered, so these forms bind most tightly. They
  // chain in a loop: a[1]::text::int casts the subscript to text and then the result to int.
  Parsed postfix(Parsed e) {
    for (;;) {
      const std::size_t offset = peek().offset;
      if (accept_symbol("::")) {
        // type_name also takes the brackets that follow, so in a::int[1] the [1] belongs to the
        // type; a subscript needs (a::int)[1].
        std::string type = type_name(false);
        e = make(Cast{std::move(e.expr), std::move(type), true}, e.depth + 1, offset);
        // The server reads x::a.b as a cast to the type a.b.
        if (symbol(".")) fail("a field of a cast needs parentheses", peek().offset);
      } else if (accept_symbol("[")) {
        // The colon tells a slice from an element: a[1] sets lower alone, a[1:2] both, a[:2] upper
        // alone and a[:] neither, with `slice` set in the last three. a[] is refused, as an
        // expression is wanted there.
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
    // The type is rebuilt as text from its tokens: words keep their case and are joined by one
    // space, and sizes lose their spaces. `numeric( 10, 2 )` becomes `numeric(10,2)`.
    std::string type;
    bool sized = false;
    auto word = [&] {
      if (!type.empty()) type += ' ';
      type += tokens_[pos_++].text;
    };
    auto size = [&] {
      // One size per type, after whichever word comes first with a parenthesis: TIMESTAMP(3) WITH
      // TIME ZONE and CHARACTER VARYING(10) both fit. A second one is left unread and makes the
      // caller fail.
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
      const std::string first = ascii::uppered(peek().text);
      word();
      if (first == "DOUBLE" && keyword("PRECISION")) word();
      if (one_of(first, {"CHARACTER", "CHAR", "NATIONAL"}) && keyword("VARYING")) word();
      size();
      // All three words must be there before any is taken, so a WITH that starts something else is
      // left alone.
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
    // The reference is still good after the cursor moves on, which the branches below use when
    // they advance first and then read t.text.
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
          Parsed inner = expression();
          expect_symbol(")");
          // Parentheses get a node of their own, so they stay visible in the tree and count for
          // its depth: (a) has depth 2.
          return make(Paren{std::move(inner.expr)}, inner.depth + 1, offset);
        }
        break;
      case Token::Word: {
        if (accept_keyword("NULL")) return make(Null{}, 1, offset);
        if (accept_keyword("TRUE")) return make(Boolean{true}, 1, offset);
        if (accept_keyword("FALSE")) return make(Boolean{false}, 1, offset);
        if (keyword("CASE")) return case_expression();
        if (keyword("CAST")) return cast();
        if (keyword("ARRAY") && symbol("[", 1)) {
          ++pos_;
          return array(true);
        }
        if (keyword("EXISTS")) {
          ++pos_;
          expect_symbol("(");
          if (!keyword("SELECT")) fail("expected SELECT", peek().offset);
          return query_in_parentheses(offset, 0, [](QueryPtr q) { return Exists{std::move(q)}; });
        }
        const std::string upper = ascii::uppered(t.text);
        // Only a string right behind the word makes it a typed literal; otherwise it goes on to
        // the tests below and may turn out to be a name or a call. The cursor moves first because
        // literal_value reads the token before it.
        if (one_of(upper, {"DATE", "TIME", "TIMESTAMP"}) && at_plain_string(1)) {
          pos_ += 2;
          return make(TypedLiteral{upper, literal_value()}, 1, offset);
        }
        if (upper == "INTERVAL" && at_plain_string(1)) return interval();
        // The words with a syntax of their own are handled above this test, because one that is
        // reserved would be refused here. What remains may be a name.
        if (is_reserved_word(t.text)) fail("unexpected keyword " + t.text, offset);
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

  // The text of the string just read, as the value of a typed literal. It is
  // written back as a standard string, where a backslash would be read two
  // ways; no date, time or interval has one.
  std::string literal_value() {
    const Token& t = tokens_[pos_ - 1];
    if (t.text.find('\\') != std::string::npos) fail("backslash in a typed literal", t.offset);
    return t.text;
  }

  // ARRAY[...], the keyword taken, or a list inside one: either expressions
  // or lists, as the server reads them.
  Parsed array(bool keyword) {
    // In this method `keyword` is the flag and hides the member function of that name. For
    // ARRAY[[1,2],[3,4]] the numbers have depth 1, the inner lists 2 and the outer array 3. A
    // first element that is a list makes the loop ask for lists throughout, so ARRAY[[1],2] is
    // refused.
    const std::size_t offset = peek().offset;
    expect_symbol("[");
    Nest nest(*this);
    Array a{{}, keyword};
    int depth = 0;
    if (symbol("[")) {
      do {
        a.elements.push_back(tracked(array(false), depth));
      } while (accept_symbol(","));
    } else if (!symbol("]")) {
      depth = expression_list(a.elements);
    }
    expect_symbol("]");
    return make(std::move(a), depth + 1, offset);
  }

  // The qualifier is rebuilt in upper case: `interval '1' day to second(3)` gives `DAY TO
  // SECOND(3)`. A field word right after the string is taken as the qualifier, before it could be
  // read as an alias. The result is a leaf of depth 1, and nothing here recurses.
  Parsed interval() {
    const std::size_t offset = peek().offset;
    pos_ += 2;
    Interval i{literal_value(), ""};
    auto field = [&] {
      i.qualifier += ascii::uppered(tokens_[pos_++].text);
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
      return peek(ahead).kind == Token::Word && interval_field(ascii::uppered(peek(ahead).text));
    };
    if (at_field(0)) {
      field();
      // TO is taken only when a field follows, so that any other TO is left to the caller.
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
    // Any single word passes as the field, reserved or not; it is not checked against a list here.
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
    // Without FOR, `length` stays null.
    if (accept_keyword("FOR")) o.length = tracked(expression(), depth);
    expect_symbol(")");
    return make(std::move(o), depth + 1, offset);
  }

  // The word at index 2, just inside the parenthesis, decides before anything is taken. TRIM(BOTH
  // 'x' FROM a) and TRIM(FROM a) are read here; TRIM('x' FROM a) and TRIM(a, 'x') begin with an
  // expression and go to keyword_or_call.
  Parsed trim() {
    const std::size_t offset = peek().offset;
    Trim t{Trim::Unspecified, nullptr, nullptr};
    if (keyword("BOTH", 2)) t.where = Trim::Both;
    else if (keyword("LEADING", 2)) t.where = Trim::Leading;
    else if (keyword("TRAILING", 2)) t.where = Trim::Trailing;
    if (t.where == Trim::Unspecified && !keyword("FROM", 2)) return keyword_or_call("TRIM");
    open_form();
    Nest nest(*this);
    if (t.where != Trim::Unspecified) ++pos_;
    int depth = 0;
    // In TRIM(BOTH FROM a) no characters are named, and `what` stays null.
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
    // These arguments do not start with an expression, so the general call reads them. It must be
    // decided before the name is taken, as name_or_call starts from the name.
    if (symbol("*", 2) || keyword("DISTINCT", 2) || symbol(")", 2)) return name_or_call();
    // Kept as written for the case of a plain call; the keyword forms drop it, because their nodes
    // stand for the function themselves.
    Name n{ident()};
    ++pos_;  // the parenthesis
    Nest nest(*this);
    int depth = 0;
    ExprPtr first = tracked(expression(), depth);
    if (upper == "SUBSTRING" && (keyword("FROM") || keyword("FOR"))) {
      Substring s{std::move(first), nullptr, nullptr};
      // Either part may be missing, but FROM comes first when both are there. SUBSTRING(a FOR 2)
      // leaves `from` null.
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
    // expression_list starts its depth at 0 and appends to the arguments, so the first argument's
    // depth has to be merged in by hand.
    if (accept_symbol(",")) depth = std::max(depth, expression_list(f.args));
    expect_symbol(")");
    return call_suffix(std::move(f), depth, offset);
  }

  Parsed name_or_call() {
    const std::size_t offset = peek().offset;
    Name n = name();
    // A plain column returns before the Nest below, so it costs no nesting.
    if (!symbol("(")) return make(Column{std::move(n)}, 1, offset);
    ++pos_;
    Nest nest(*this);
    Function f{std::move(n), false, {}, nullptr, std::nullopt};
    int depth = 0;
    // The star counts as an argument only when it stands alone, as in count(*). f() has no
    // arguments and depth 1, while count(*) has depth 2.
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
    // In `SELECT count(*) filter` or `SELECT count(*) over` nothing fitting follows the word, so
    // it stays in place and select_item reads it as the alias. FILTER is looked for before OVER;
    // the reverse order is not accepted.
    if (keyword("FILTER") && symbol("(", 1) && keyword("WHERE", 2)) {
      pos_ += 3;
      f.filter = tracked(expression(), depth);
      expect_symbol(")");
    }
    if (keyword("OVER") && (symbol("(", 1) || at_ident(1))) {
      ++pos_;
      f.over = window(depth);
    }
    return make(std::move(f), depth + 1, offset);
  }

  // Returns the window and raises the caller's depth by its expressions, since they hang below the
  // function's node. `OVER w` sets just the name; all other fields come from the parenthesised
  // form, where every clause may be absent, as in OVER ().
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
    // Left unset when no frame keyword is found; `framed` guards its use.
    Frame::Unit unit;
    bool framed = true;
    if (accept_keyword("ROWS")) unit = Frame::Rows;
    else if (accept_keyword("RANGE")) unit = Frame::Range;
    else if (accept_keyword("GROUPS")) unit = Frame::Groups;
    else framed = false;
    if (framed) {
      if (accept_keyword("BETWEEN")) {
        FrameBound start = frame_bound(depth);
        expect_keyword("AND");
        w.frame = Frame{unit, std::move(start), frame_bound(depth)};
      } else {
        // A frame without BETWEEN has a start alone, and its end stays empty.
        w.frame = Frame{unit, frame_bound(depth), std::nullopt};
      }
    }
    expect_symbol(")");
    return w;
  }

  FrameBound frame_bound(int& depth) {
    // UNBOUNDED needs its direction right behind it to count as a keyword; otherwise it is read as
    // the start of an expression, such as a column of that name.
    if (keyword("UNBOUNDED") && (keyword("PRECEDING", 1) || keyword("FOLLOWING", 1))) {
      const bool preceding = keyword("PRECEDING", 1);
      pos_ += 2;
      return {preceding ? FrameBound::UnboundedPreceding : FrameBound::UnboundedFollowing, nullptr};
    }
    if (accept_keyword("CURRENT")) {
      expect_keyword("ROW");
      return {FrameBound::CurrentRow, nullptr};
    }
    // The expression ends at PRECEDING or FOLLOWING, so the AND of a BETWEEN frame comes after
    // that word and is not taken as an operator of the offset.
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
    // `CASE x WHEN ...` sets the operand; `CASE WHEN ...` leaves it null, which tells the two
    // forms apart. At least one WHEN is required, and without ELSE `otherwise` stays null.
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
    // The words of the type run up to the closing parenthesis, so the mode for CAST must be asked
    // for here; the one for `::` would stop after the type names it knows.
    std::string type = type_name(true);
    expect_symbol(")");
    return make(Cast{std::move(operand.expr), std::move(type), false}, operand.depth + 1, offset);
  }

  // Ends with the End token that peek falls back on. It is not changed after construction, so
  // references into it last as long as the Parser.
  std::vector<Token> tokens_;
  // Index of the next token to read. It moves past a token only after that token is known not to
  // be End, so it stays within the vector.
  std::size_t pos_ = 0;
  // The number of Nest objects alive, which is how deep the descent stands at the moment.
  int nesting_ = 0;
};

}  // namespace

// The encoding is checked before the lexer sees the text, and that error is reported at offset 0
// whatever the position of the bad byte. Errors of the lexer are passed on as they are.
Result<std::vector<Statement>, ParseError> parse_statements(std::string_view text) {
  if (!is_utf8(text)) return err(ParseError{"invalid UTF-8", 0});
  auto tokens = tokenize(text);
  if (!tokens.ok()) return err(std::move(tokens.error()));
  try {
    return Parser(std::move(*tokens)).statements();
  } catch (Failure& f) {
    return err(std::move(f.error));
  }
}

}  // namespace korvane::sql
