#include "core/json/json.h"
#include "core/quoted.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/json/json_internal.h"
#include "core/json/scanner.h"

namespace korvane::json {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  std::string quoted;
  quoted.reserve(message.size() + 2);
  quoted += '"';
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("Error({}, line: {}, column: {})", quoted, line, column);
}

JsonError Scanner::error_at(std::size_t consumed, std::string_view message) const {
  // Positions are only needed on failure, so they are counted here rather than
  // kept up to date while scanning.
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::string(message), line, consumed - line_start};
}

bool Scanner::scan_string(std::string& arena, StringRef& out, JsonError& err) {
  const std::size_t n = text_.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  auto fail_at = [&](std::size_t consumed, const char* message) {
    pos_ = consumed;
    err = error(message);
    return false;
  };
  // The length of the unescaped character at i, or 0 after recording why it is refused.
  auto plain = [&](std::size_t i) -> std::size_t {
    unsigned char c = data[i];
    if (c < 0x20) return fail_at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string"), 0;
    if (c < 0x80) return 1;
    std::size_t len = utf8_sequence(data + i, n - i);
    if (len == 0) fail_at(i + 1, "invalid unicode code point");
    return len;
  };
  std::size_t start = ++pos_;  // past the opening quote
  // Fast path: no escape, the string is a view of the text.
  std::size_t i = start;
  for (;;) {
    // Plain ASCII eight bytes at a time, straight to the first byte that is not.
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= n; i += 8) {
        if (std::uint64_t stops = string_stops(data + i)) {
          i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
          break;
        }
      }
    }
    if (i >= n) return fail_at(n, "EOF while parsing a string");
    unsigned char c = data[i];
    if (c == '"') {
      out = StringRef{false, start, i - start};
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    std::size_t len = plain(i);
    if (len == 0) return false;
    i += len;
  }
  // Slow path: unescape into the arena.
  std::size_t arena_start = arena.size();
  arena.append(text_.data() + start, i - start);
  auto read_hex = [&](std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= n) return fail_at(n, "EOF while parsing a string");
      int h = hex_digit(static_cast<char>(data[i++]));
      if (h < 0) return fail_at(i, "invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  for (;;) {
    if (i >= n) return fail_at(n, "EOF while parsing a string");
    unsigned char c = data[i];
    if (c == '"') {
      out = StringRef{true, arena_start, arena.size() - arena_start};
      pos_ = i + 1;
      return true;
    }
    if (c != '\\') {
      std::size_t len = plain(i);
      if (len == 0) return false;
      arena.append(text_.data() + i, len);
      i += len;
      continue;
    }
    if (++i >= n) return fail_at(n, "EOF while parsing a string");
    switch (static_cast<char>(data[i++])) {
      case '"': arena += '"'; break;
      case '\\': arena += '\\'; break;
      case '/': arena += '/'; break;
      case 'b': arena += '\b'; break;
      case 'f': arena += '\f'; break;
      case 'n': arena += '\n'; break;
      case 'r': arena += '\r'; break;
      case 't': arena += '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 1 >= n || data[i] != '\\' || data[i + 1] != 'u')
            return fail_at(std::min(i + 1, n),
                           i >= n ? "EOF while parsing a string" : "lone leading surrogate in hex escape");
          i += 2;
          std::uint32_t low;
          if (!read_hex(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(i, "invalid unicode code point");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(arena, cp);
        break;
      }
      default: return fail_at(i, "invalid escape");
    }
  }
}

namespace {

// Whether a number that does not fit a double is too large rather than too
// small, read from its digits and exponent alone: a second reading with
// `strtod` would follow the locale's decimal point.
bool out_of_range_beyond_one(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t lead = 0;  // the power of ten of the first nonzero digit, before the exponent
  bool seen = false;
  std::int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0' && !seen) {
      seen = true;
      int_digits = 0;
    }
    if (seen) ++int_digits;
  }
  if (seen) lead = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (std::int64_t k = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++k) {
      if (text[i] != '0' && !seen) {
        seen = true;
        lead = -k;
      }
    }
  }
  std::int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (minus) exp = -exp;
  }
  return seen && lead + exp >= 0;
}

}  // namespace

bool Scanner::scan_number(Number& out, JsonError& err) {
  const std::size_t n = text_.size();
  const char* d = text_.data();
  std::size_t start = pos_;
  bool negative = false;
  if (d[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto is_digit = [&](std::size_t k) { return k < n && d[k] >= '0' && d[k] <= '9'; };
  // A digit must come here: after the sign, a decimal point or an exponent mark.
  auto need_digit = [&] {
    if (pos_ >= n) {
      err = error("EOF while parsing a value");
      return false;
    }
    if (!is_digit(pos_)) {
      err = peek_error("invalid number");
      return false;
    }
    return true;
  };
  if (!need_digit()) return false;
  std::uint64_t value = 0;
  bool overflow = false;
  if (d[pos_] == '0') {
    ++pos_;
    if (is_digit(pos_)) {
      err = peek_error("invalid number");
      return false;
    }
  } else {
    while (is_digit(pos_)) {
      unsigned digit = static_cast<unsigned>(d[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
  }
  bool is_float = overflow;
  auto digit_run = [&] {
    if (!need_digit()) return false;
    while (is_digit(pos_)) ++pos_;
    return true;
  };
  if (pos_ < n && d[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_run()) return false;
  }
  if (pos_ < n && (d[pos_] == 'e' || d[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (d[pos_] == '+' || d[pos_] == '-')) ++pos_;
    if (!digit_run()) return false;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Kind::UInt;
      out.u = value;
      return true;
    }
    // -0 is not a negative integer; it stays a floating-point zero.
    if (value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Kind::NegInt;
      out.i = static_cast<std::int64_t>(0 - value);
      return true;
    }
    if (value == 0) {
      out.kind = Kind::Float;
      out.d = -0.0;
      return true;
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(d + start, d + pos_, v);
  if (ec == std::errc::result_out_of_range) {
    // An underflow reads as zero, an overflow is refused.
    v = out_of_range_beyond_one(std::string_view(d + start, pos_ - start)) ? HUGE_VAL : 0.0;
    if (negative) v = -v;
  } else if (ec != std::errc()) {
    err = error("invalid number");
    return false;
  }
  if (!std::isfinite(v)) {
    err = error("number out of range");
    return false;
  }
  out.kind = Kind::Float;
  out.d = v;
  return true;
}

bool Scanner::scan_literal(std::string_view word, JsonError& err) {
  for (char expected : word) {
    if (at_end()) {
      err = error("EOF while parsing a value");
      return false;
    }
    char c = text_[pos_++];
    if (c != expected) {
      err = error("expected ident");
      return false;
    }
  }
  return true;
}

// Builds the document-order tree: each container is followed by its subtree,
// and every node knows where its subtree ends.
struct TreeBuilder {
  Document& doc;
  std::string& arena;
  std::size_t base = 0;  // where the document's text starts in the scanned text

  Document::Node& push(Kind kind) {
    auto& n = doc.nodes_.emplace_back();
    n.kind = kind;
    n.in_arena = false;
    n.len = 0;
    n.next = static_cast<std::uint32_t>(doc.nodes_.size());
    n.u = 0;
    return n;
  }
  void null_value() { push(Kind::Null); }
  void bool_value(bool v) { push(Kind::Bool).b = v; }
  void number_value(const Number& num) {
    auto& n = push(num.kind);
    if (num.kind == Kind::UInt) n.u = num.u;
    else if (num.kind == Kind::NegInt) n.i = num.i;
    else n.d = num.d;
  }
  void string_value(const StringRef& s) {
    auto& n = push(Kind::String);
    n.in_arena = s.in_arena;
    n.offset = s.in_arena ? s.offset : s.offset - base;
    n.len = static_cast<std::uint32_t>(s.len);
  }
  std::uint32_t begin_container(Kind kind) {
    push(kind);
    return static_cast<std::uint32_t>(doc.nodes_.size() - 1);
  }
  void end_container(std::uint32_t at, std::uint32_t count) {
    auto& n = doc.nodes_[at];
    n.len = count;
    n.next = static_cast<std::uint32_t>(doc.nodes_.size());
  }
};

Result<std::shared_ptr<const Document>, JsonError> Document::parse(std::string body) {
  auto doc = std::make_shared<Document>();
  doc->body_ = std::move(body);
  if (doc->body_.size() > kMaxDocumentSize) {
    return err(JsonError{"body too large", 0, 0});
  }
  // A rough guess that spares most regrowth on catalog pages.
  doc->nodes_.reserve(doc->body_.size() / 12 + 4);
  Scanner s(doc->body_);
  TreeBuilder b{*doc, doc->arena_};
  JsonError e;
  s.skip_ws();
  if (!parse_value(s, b, 0, e)) return err(std::move(e));
  s.skip_ws();
  if (!s.at_end()) {
    doc->trailing_ = s.peek_error("trailing characters");
    doc->has_trailing_ = true;
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

Result<std::shared_ptr<const Document>, JsonError> parse_subtree(Scanner& s, int depth) {
  auto doc = std::make_shared<Document>();
  const std::size_t start = s.pos();
  TreeBuilder b{*doc, doc->arena_, start};
  JsonError e;
  if (!parse_value(s, b, depth, e)) return err(std::move(e));
  doc->body_.assign(s.text().substr(start, s.pos() - start));
  return std::shared_ptr<const Document>(std::move(doc));
}

OwnedValue OwnedValue::empty_object() {
  static const std::shared_ptr<const Document> doc = *Document::parse("{}");
  return OwnedValue(doc, doc->root());
}

}  // namespace korvane::json
