/*
 * Writes a tree back as text by recursive descent. The render functions create an Out and pass it
 * down: statements go through write_statement and write_select, and expressions through write or
 * write_wrapped, which settle the parentheses and then visit the node with Writer. Writer's
 * methods come back to write for their operands, passing the loosest binding level which that
 * position accepts. Text is appended from left to right, except that the operand of a sign or `~`
 * is first written to an Out of its own. In grouped mode the levels no longer matter and braces
 * show the structure instead.
 */
#include "sql/render.h"

#include <variant>

#include "core/ascii.h"
#include "sql/precedence.h"
#include "sql/words.h"

namespace korvane::sql {
namespace {

// The text being written, and how: `grouped` writes every composite form in
// braces and leaves out every parenthesis, the user's and those added here.
struct Out {
  // The fields are filled by position in `Out{{}, true}`, so `text` must stay first.
  std::string text;
  bool grouped = false;
  Out& operator+=(char c) {
    text += c;
    return *this;
  }
  Out& operator+=(std::string_view s) {
    text += s;
    return *this;
  }
};

// Doubles the quote character inside the text, so that it cannot end the quoted part early: the
// name a"b becomes "a""b". Nothing else is changed, backslashes included.
void write_quoted(Out& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

// Unquoted text that is not a reserved word is written as it stands, so whoever builds the tree
// must set `quoted` for any text that is not a plain identifier.
void write_ident(Out& out, const Ident& id) {
  if (id.quoted || is_reserved_word(id.text)) write_quoted(out, id.text, '"');
  else out += id.text;
}

// Each part is quoted on its own, so a dot inside a quoted part does not read as a separator. An
// empty name writes nothing.
void write_name(Out& out, const Name& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) out += '.';
    write_ident(out, name[i]);
  }
}

// The default of 0 lies below kOr, the loosest level, so it asks for no parentheses. It suits
// positions closed off by brackets, commas or keywords.
void write(Out& out, const Expr& e, int min_precedence = 0);
// `e` in parentheses when `wrap` holds, or at `min_precedence` when it does not.
void write_wrapped(Out& out, const Expr& e, bool wrap, int min_precedence = 0);
// Declared early because a subquery leads from an expression back to a whole statement.
void write_statement(Out& out, const Statement& statement);

template <class List>
void write_list(Out& out, const List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, *list[i]);
  }
}

// These parentheses belong to the form itself, so they are written in grouped mode too.
void write_query(Out& out, const Query& q) {
  out += '(';
  write_statement(out, q.statement);
  out += ')';
}

// Only the two kinds with an offset read `b.offset`, which must then be set.
void write_bound(Out& out, const FrameBound& b) {
  switch (b.kind) {
    case FrameBound::UnboundedPreceding: out += "UNBOUNDED PRECEDING"; return;
    case FrameBound::UnboundedFollowing: out += "UNBOUNDED FOLLOWING"; return;
    case FrameBound::CurrentRow: out += "CURRENT ROW"; return;
    case FrameBound::Preceding:
    case FrameBound::Following: {
      // A column named unbounded would read as the keyword.
      const auto* column = std::get_if<Column>(&b.offset->node);
      // The comparison ignores case. Only a single unquoted part can be taken for the keyword;
      // "unbounded" in quotes or t.unbounded cannot.
      const bool wrap = column != nullptr && column->name.size() == 1 && !column->name[0].quoted &&
                        ascii::uppered(column->name[0].text) == "UNBOUNDED";
      write_wrapped(out, *b.offset, wrap);
      out += b.kind == FrameBound::Preceding ? " PRECEDING" : " FOLLOWING";
      return;
    }
  }
}

void write_window(Out& out, const Window& w) {
  out += " OVER ";
  // A named window is written as the name alone; partition, order and frame are then not looked
  // at.
  if (w.name) {
    write_ident(out, *w.name);
    return;
  }
  out += '(';
  // Empty until a clause has been written, so the first one follows the parenthesis directly:
  // `(ORDER BY a)`, but `(PARTITION BY a ORDER BY b)`. With no clause at all the result is `()`.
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
    // A frame without an end uses the short form, such as `ROWS CURRENT ROW`.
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

// Writes the node it visits and never that node's own outer parentheses, which write_wrapped has
// already dealt with. There is no catch-all overload, so a new form does not compile until it has
// a method here.
struct Writer {
  Out& out;

  // The operand of `[i]` or `.f`. Only a name, a parenthesis and another
  // subscript or field take them as they stand; a name before `.f` would read
  // as one longer name, so it is put in parentheses like every other form.
  void postfix_operand(const Expr& operand, bool field) const {
    const auto& n = operand.node;
    const bool bare = std::holds_alternative<Paren>(n) || std::holds_alternative<Subscript>(n) ||
                      std::holds_alternative<FieldAccess>(n) || (!field && std::holds_alternative<Column>(n));
    // A column `a` gives `a[1]` but `(a).f`. An operand that is already a Paren gets no second
    // pair.
    write_wrapped(out, operand, !bare);
  }

  // A string as a standard literal, or, when it holds a backslash, as an
  // escape literal: a reader that honours backslash escapes inside '...'
  // and one that does not then both end it at the same quote.
  void string_literal(std::string_view value) const {
    if (value.find('\\') == std::string_view::npos) {
      write_quoted(out, value, '\'');
      return;
    }
    out += "E'";
    // Both special characters are doubled, so the four characters a\'b become E'a\\''b'.
    for (char c : value) {
      if (c == '\\' || c == '\'') out += c;
      out += c;
    }
    out += '\'';
  }

  // A BETWEEN bound or a POSITION operand, read by the server with a grammar
  // that has no COLLATE and no AT TIME ZONE outside parentheses.
  void restricted_operand(const Expr& e) const {
    // The level alone is not enough: `a COLLATE c + b` is a sum and binds tightly enough, yet
    // holds a COLLATE inside, so the operand is also searched.
    write_wrapped(out, e, precedence(e) <= kPredicate || holds_collate_or_zone(e), kPredicate + 1);
  }
  // Looks only through binary and unary forms, whose operands may stand without parentheses. A
  // Paren ends the search, since what it holds is already closed off.
  static bool holds_collate_or_zone(const Expr& e) {
    if (std::holds_alternative<Collate>(e.node) || std::holds_alternative<AtTimeZone>(e.node)) return true;
    if (const auto* b = std::get_if<Binary>(&e.node))
      return holds_collate_or_zone(*b->left) || holds_collate_or_zone(*b->right);
    if (const auto* u = std::get_if<Unary>(&e.node)) return holds_collate_or_zone(*u->operand);
    return false;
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
      case String::Plain: string_literal(s.value); return;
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
    string_literal(t.value);
  }
  void operator()(const Interval& i) const {
    out += "INTERVAL ";
    string_literal(i.value);
    if (!i.qualifier.empty()) {
      out += ' ';
      out += i.qualifier;
    }
  }
  // The user's own parentheses are kept as written. Grouped mode does not get here, because
  // write_wrapped steps through a Paren first.
  void operator()(const Paren& p) const {
    out += '(';
    write(out, *p.inner);
    out += ')';
  }
  void operator()(const Array& a) const {
    out += a.keyword ? "ARRAY[" : "[";
    write_list(out, a.elements);
    out += ']';
  }
  void operator()(const AtTimeZone& z) const {
    // Groups to the left: a chain in the operand stays bare, while another AT TIME ZONE inside the
    // zone gets parentheses.
    write(out, *z.operand, kAtTimeZone);
    out += " AT TIME ZONE ";
    write(out, *z.zone, kAtTimeZone + 1);
  }
  void operator()(const Unary& u) const {
    if (u.op == UnaryOp::Not) {
      out += "NOT ";
      // `NOT a = b` and `NOT NOT a` stay bare, but an AND below the NOT gives `NOT (a AND b)`.
      write(out, *u.operand, kNot);
      return;
    }
    out += u.op == UnaryOp::Minus ? '-' : u.op == UnaryOp::Plus ? '+' : '~';
    // The operand of `~` is in parentheses unless it binds as tightly as a
    // sign: ~a + b is read ~(a + b), and is written so.
    Out operand{{}, out.grouped};
    // Written to a separate Out because the space below depends on the operand's first character.
    // For a minus under a minus the operand text is `-a`, and the result is `- -a`.
    write(operand, *u.operand, kSign);
    // Next to another operator character the two would read as one operator
    // (~-a as `~-`, --a as a comment).
    if (!operand.text.empty() && std::string_view("~!@#^&|`?+-*/%<>=").find(operand.text[0]) != std::string_view::npos)
      out += ' ';
    out += operand.text;
  }
  void operator()(const Binary& b) const {
    const int p = precedence(b.op);
    // Passing the operator's own level keeps `a - b - c` bare on the left, while p + 1 on the
    // right gives `a - (b - c)`. A non-associative level asks for p + 1 on both sides, hence `(a =
    // b) = c`.
    write(out, *b.left, non_associative(p) ? p + 1 : p);
    out += ' ';
    out += op_text(b.op);
    out += ' ';
    // A prefix operator on the right needs no parentheses where whatever may
    // follow it binds no more tightly than the operator itself: a || ~b.
    const auto* prefix = std::get_if<Unary>(&b.right->node);
    // In `a || ~b` both levels are kOperator, so the prefix form stays bare. In `a * ~b` the `~`
    // binds more loosely than `*`, and the result is `a * (~b)`.
    write(out, *b.right, prefix != nullptr && precedence(*b.right) >= p ? 0 : p + 1);
  }
  void operator()(const IsCheck& c) const {
    // A comparison is one level tighter than IS, so `a = b IS NULL` stays bare; an IS inside an IS
    // gets parentheses.
    write(out, *c.operand, kIs + 1);
    out += c.negated ? " IS NOT " : " IS ";
    // Indexed by the enumerator's number, so the words must stay in the order of the enumerators.
    static constexpr std::string_view kValues[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
    out += kValues[static_cast<int>(c.value)];
  }
  void operator()(const IsDistinct& d) const {
    write(out, *d.left, kIs + 1);
    out += d.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
    write(out, *d.right, kIs + 1);
  }
  void operator()(const InList& in) const {
    write(out, *in.operand, kPredicate + 1);
    out += in.negated ? " NOT IN (" : " IN (";
    write_list(out, in.list);
    out += ')';
  }
  void operator()(const InSubquery& in) const {
    write(out, *in.operand, kPredicate + 1);
    out += in.negated ? " NOT IN " : " IN ";
    write_query(out, *in.query);
  }
  void operator()(const Exists& e) const {
    out += "EXISTS ";
    write_query(out, *e.query);
  }
  void operator()(const Subquery& s) const { write_query(out, *s.query); }
  void operator()(const Quantified& q) const {
    write(out, *q.left, kCompare + 1);
    out += ' ';
    out += op_text(q.op);
    out += q.word == Quantified::Any ? " ANY " : q.word == Quantified::All ? " ALL " : " SOME ";
    // A subquery brings its own parentheses through write_query. Without one, `list` must be set,
    // as it is dereferenced here.
    if (q.query) {
      write_query(out, *q.query);
    } else {
      out += '(';
      write(out, *q.list);
      out += ')';
    }
  }
  void operator()(const Between& b) const {
    write(out, *b.operand, kPredicate + 1);
    out += b.negated ? " NOT BETWEEN " : " BETWEEN ";
    if (b.symmetric) out += "SYMMETRIC ";
    // The low bound ends at the AND that separates the two, so an AND inside it must be in
    // parentheses. The high bound has no such separator after it and needs only a level tighter
    // than the predicates.
    restricted_operand(*b.low);
    out += " AND ";
    write(out, *b.high, kPredicate + 1);
  }
  void operator()(const Like& l) const {
    write(out, *l.operand, kPredicate + 1);
    out += l.negated ? " NOT " : " ";
    out += l.kind == Like::Plain ? "LIKE " : l.kind == Like::ILike ? "ILIKE " : "SIMILAR TO ";
    write(out, *l.pattern, kPredicate + 1);
    if (l.escape) {
      out += " ESCAPE ";
      write(out, *l.escape, kPredicate + 1);
    }
  }
  // Keywords close off every part, so none of them needs parentheses. With no operand the WHEN
  // parts are conditions in their own right.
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
      // `::` binds more tightly than a sign, so the cast of a negated column is `(-a)::t`. A chain
      // such as `a::t::u` stays bare.
      write(out, *c.operand, kPostfix);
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
    // The IN between the operands is a separator, so an IN predicate in either of them is put in
    // parentheses.
    restricted_operand(*p.needle);
    out += " IN ";
    restricted_operand(*p.haystack);
    out += ')';
  }
  void operator()(const Trim& t) const {
    // Indexed by `where`, so the order must match its enumerators; the empty entry writes no side.
    static constexpr std::string_view kWhere[] = {"", "BOTH ", "LEADING ", "TRAILING "};
    out += "TRIM(";
    out += kWhere[t.where];
    if (t.what) {
      write(out, *t.what);
      out += ' ';
    }
    // Written even when neither a side nor characters are given: `TRIM(FROM x)`.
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
    write_wrapped(out, *c.operand, wrap);
    out += " TO ";
    out += c.field;
    out += ')';
  }
  void operator()(const Collate& c) const {
    write(out, *c.operand, kCollate);
    out += " COLLATE ";
    write_name(out, c.collation);
  }
  void operator()(const Subscript& s) const {
    postfix_operand(*s.operand, false);
    out += '[';
    if (s.lower) write(out, *s.lower);
    // `slice` alone decides the colon, which tells `a[1]` from `a[1:]`. Either bound of a slice
    // may be absent, down to `a[:]`.
    if (s.slice) out += ':';
    if (s.upper) write(out, *s.upper);
    out += ']';
  }
  void operator()(const FieldAccess& f) const {
    postfix_operand(*f.operand, true);
    out += '.';
    write_ident(out, f.field);
  }
  // The parts must keep this order: arguments, then FILTER, then OVER. DISTINCT goes inside the
  // parentheses, ahead of the first argument.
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

void write(Out& out, const Expr& e, int min_precedence) { write_wrapped(out, e, precedence(e) < min_precedence); }

// `wrap` forces parentheses and `min_precedence` asks for them when the form binds more loosely;
// either is enough. Grouped mode ignores both.
void write_wrapped(Out& out, const Expr& e, bool wrap, int min_precedence) {
  if (out.grouped) {
    // Steps through the user's parentheses, so `a + (b * c)` and `a + b * c` both give `{a + {b *
    // c}}`. Forms at kPrimary, such as names and function calls, get no braces.
    if (const auto* p = std::get_if<Paren>(&e.node)) return write_wrapped(out, *p->inner, false);
    const bool composite = precedence(e) < kPrimary;
    if (composite) out += '{';
    std::visit(Writer{out}, e.node);
    if (composite) out += '}';
    return;
  }
  if (!wrap && precedence(e) < min_precedence) wrap = true;
  if (wrap) out += '(';
  std::visit(Writer{out}, e.node);
  if (wrap) out += ')';
}

// Each word carries its own trailing space, and None writes nothing, so callers add no spacing.
void write_quantifier(Out& out, Quantifier q) {
  if (q == Quantifier::All) out += "ALL ";
  if (q == Quantifier::Distinct) out += "DISTINCT ";
}

void write_select(Out& out, const Select& s) {
  out += "SELECT ";
  write_quantifier(out, s.quantifier);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, *s.items[i].expr);
    if (s.items[i].alias) {
      // AS is always written, whether or not the user typed it, so the alias stays apart from the
      // expression before it.
      out += " AS ";
      write_ident(out, *s.items[i].alias);
    }
  }
  // With no tables the loop does not run and FROM is left out, as in `SELECT 1`.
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

// A compound is a first SELECT and a flat list of further ones, written in order without
// parentheses. How they group is left to the reader's rules for set operators.
void write_statement(Out& out, const Statement& statement) {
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

std::string render(const Statement& statement) {
  Out out;
  write_statement(out, statement);
  // `text` is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(out.text);
}

std::string render(const Expr& expr) {
  Out out;
  write(out, expr);
  return std::move(out.text);
}

// Starts from the same write as render and differs only in the flag, which the Out made for a
// prefix operand also takes over.
std::string render_grouped(const Expr& expr) {
  Out out{{}, true};
  write(out, expr);
  return std::move(out.text);
}

}  // namespace korvane::sql
