// The byte scanner under the JSON reader, shared by the tree parser, the
// piece-by-piece reader and the catalog's one-pass readers that work straight
// on a body text.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace korvane::json {

// Where a scanned string ended up: in the text itself, or unescaped in an arena.
struct StringRef {
  bool in_arena = false;
  std::size_t offset = 0;
  std::size_t len = 0;
};

struct Number {
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void bump() { ++pos_; }
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // A failure where reading stopped (after the last byte consumed).
  JsonError error(std::string_view message) const { return error_at(pos_, message); }
  // A failure at the next byte, the one that does not fit.
  JsonError peek_error(std::string_view message) const { return error_at(std::min(pos_ + 1, text_.size()), message); }
  JsonError error_at(std::size_t consumed, std::string_view message) const;

  // At the opening quote. Unescaped strings stay in the text; others are
  // appended to `arena`.
  bool scan_string(std::string& arena, StringRef& out, JsonError& err);
  bool scan_number(Number& out, JsonError& err);
  // At the first letter of true, false or null.
  bool scan_literal(std::string_view word, JsonError& err);

  std::string_view view(const StringRef& s, const std::string& arena) const {
    return std::string_view((s.in_arena ? arena.data() : text_.data()) + s.offset, s.len);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A builder that keeps nothing: parse_value with it checks the syntax only.
struct SkipBuilder {
  std::string arena;
  void null_value() {}
  void bool_value(bool) {}
  void number_value(const Number&) {}
  void string_value(const StringRef&) { arena.clear(); }
  std::uint32_t begin_container(Kind) { return 0; }
  void end_container(std::uint32_t, std::uint32_t) {}
};

// Steps over an opening bracket: -1 when nested too deep, 0 when the
// container closes at once, 1 when it has content.
inline int open_container(Scanner& s, int depth, char close, JsonError& err) {
  s.bump();
  if (depth + 1 > kMaxDepth) {
    err = s.peek_error("recursion limit exceeded");
    return -1;
  }
  s.skip_ws();
  if (s.peek() != close) return 1;
  s.bump();
  return 0;
}

// At '['. Checks the array's syntax; `element(depth)` reads each element.
template <class F>
bool scan_array(Scanner& s, int depth, JsonError& err, std::uint32_t& count, F&& element) {
  count = 0;
  if (int open = open_container(s, depth, ']', err); open <= 0) return open == 0;
  for (;;) {
    if (s.at_end()) {
      err = s.error(count > 0 ? "EOF while parsing a value" : "EOF while parsing a list");
      return false;
    }
    if (!element(depth + 1)) return false;
    ++count;
    s.skip_ws();
    int c = s.peek();
    if (c == ']') {
      s.bump();
      return true;
    }
    if (c != ',') {
      err = c == -1 ? s.error("EOF while parsing a list") : s.peek_error("expected `,` or `]`");
      return false;
    }
    s.bump();
    s.skip_ws();
    if (s.peek() == ']') {
      err = s.peek_error("trailing comma");
      return false;
    }
  }
}

// At '{'. Checks the object's syntax; `key(ref)` takes each key (scanned into
// `arena` when it has escapes) and `value(depth)` reads the value after it.
template <class K, class V>
bool scan_object(Scanner& s, int depth, JsonError& err, std::string& arena, std::uint32_t& count, K&& key, V&& value) {
  count = 0;
  if (int open = open_container(s, depth, '}', err); open <= 0) return open == 0;
  for (;;) {
    int c = s.peek();
    if (c == -1) {
      err = s.error(count > 0 ? "EOF while parsing a value" : "EOF while parsing an object");
      return false;
    }
    if (c != '"') {
      err = s.peek_error(c == '}' && count > 0 ? "trailing comma" : "key must be a string");
      return false;
    }
    StringRef k;
    if (!s.scan_string(arena, k, err)) return false;
    key(k);
    s.skip_ws();
    c = s.peek();
    if (c != ':') {
      err = c == -1 ? s.error("EOF while parsing an object") : s.peek_error("expected `:`");
      return false;
    }
    s.bump();
    s.skip_ws();
    if (!value(depth + 1)) return false;
    ++count;
    s.skip_ws();
    c = s.peek();
    if (c == '}') {
      s.bump();
      return true;
    }
    if (c != ',') {
      err = c == -1 ? s.error("EOF while parsing an object") : s.peek_error("expected `,` or `}`");
      return false;
    }
    s.bump();
    s.skip_ws();
  }
}

// Parses one value at the scanner's position (white space already skipped),
// `depth` being the number of arrays and objects already open around it.
template <class Builder>
bool parse_value(Scanner& s, Builder& b, int depth, JsonError& err) {
  auto nested = [&](int d) { return parse_value(s, b, d, err); };
  switch (s.peek()) {
    case -1: err = s.error("EOF while parsing a value"); return false;
    case 'n':
      if (!s.scan_literal("null", err)) return false;
      b.null_value();
      return true;
    case 't':
      if (!s.scan_literal("true", err)) return false;
      b.bool_value(true);
      return true;
    case 'f':
      if (!s.scan_literal("false", err)) return false;
      b.bool_value(false);
      return true;
    case '"': {
      StringRef str;
      if (!s.scan_string(b.arena, str, err)) return false;
      b.string_value(str);
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!s.scan_number(n, err)) return false;
      b.number_value(n);
      return true;
    }
    case '[': {
      std::uint32_t at = b.begin_container(Kind::Array);
      std::uint32_t count;
      if (!scan_array(s, depth, err, count, nested)) return false;
      b.end_container(at, count);
      return true;
    }
    case '{': {
      std::uint32_t at = b.begin_container(Kind::Object);
      std::uint32_t count;
      if (!scan_object(s, depth, err, b.arena, count, [&](const StringRef& k) { b.string_value(k); }, nested))
        return false;
      b.end_container(at, count);
      return true;
    }
    default: err = s.peek_error("expected value"); return false;
  }
}

// Builds the tree of the value at the scanner's position (white space
// skipped), `depth` containers being open around it, and steps over it. The
// document owns a copy of that value's text alone; failures are positioned in
// the scanner's whole text.
Result<std::shared_ptr<const Document>, JsonError> parse_subtree(Scanner& s, int depth);

// Checks the syntax of one value and steps over it.
inline bool skip_value(Scanner& s, int depth, JsonError& err) {
  SkipBuilder b;
  return parse_value(s, b, depth, err);
}

}  // namespace korvane::json
