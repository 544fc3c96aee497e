/*
 * Turns JSON text into a flat list of nodes in document order, and failures into messages with a
 * line and column. Document::parse first takes ownership of the text, then hands parse_value a
 * Scanner over it and a TreeBuilder that appends the nodes; parse_subtree does the same for one
 * value from where a scanner already stands. A string that needs no unescaping is kept as an
 * offset into the text, while another is written unescaped into the document's arena. That slower
 * path runs through StringStep, which keeps its place in members, so a string cut at any byte
 * resumes with the next piece.
 */
#include "core/json/json.h"
#include "core/ascii.h"
#include "core/quoted.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json/json_internal.h"
#include "core/json/scanner.h"

namespace korvane::json {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Only quotes and backslashes are escaped; a line break in the message would come out as it is.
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

namespace {

constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kBadCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kStringEof = "EOF while parsing a string";

// The length a UTF-8 lead byte announces, or 0 for a byte that leads nothing.
std::size_t lead_length(unsigned char c) {
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so none of
  // them leads a sequence.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

// Reads from p[i] until the closing quote, a failure or the end of the piece, and leaves i where
// it stopped. `base` is the offset of p[0] in the whole text, so positions hold across pieces.
// With a null `out` the string is checked but not stored.
StringStep::Stop StringStep::read(const unsigned char* p, std::size_t& i, std::size_t n, std::uint64_t base,
                                  std::string* out) {
  for (;;) {
    // Unfinished work from the last piece comes first: its next bytes belong to a cut sequence or
    // escape and must not be taken for plain text or a closing quote. The two are never pending
    // together, since a sequence is set aside only outside an escape.
    if (partial_len_ > 0) {
      // A UTF-8 sequence cut by the last piece's end.
      const std::size_t need = lead_length(partial_[0]);
      while (partial_len_ < need && i < n) partial_[partial_len_++] = p[i++];
      if (partial_len_ < need) return Stop::More;
      if (utf8_sequence(partial_, need) == 0) return fail(kBadCodePoint, partial_at_ + 1);
      if (out) out->append(reinterpret_cast<const char*>(partial_), need);
      partial_len_ = 0;
    }
    if (escape_ != Escape::None) {
      if (Stop stop = escape(p, i, n, base, out); stop != Stop::Closed) return stop;
      continue;
    }
    const std::size_t start = i;
    i = plain_run(p, i, n);
    if (out) out->append(reinterpret_cast<const char*>(p + start), i - start);
    if (i >= n) return Stop::More;
    const unsigned char c = p[i];
    if (c == '"') {
      ++i;
      return Stop::Closed;
    }
    if (c == '\\') {
      ++i;
      escape_ = Escape::Backslash;
      continue;
    }
    if (c < 0x20) return fail(kControl, base + i + 1, c == '\n');
    const std::size_t need = lead_length(c);
    // With all its bytes present, a sequence that stopped the plain run is malformed. With fewer
    // it may just be cut: E2 82 at the end of a piece needs 3 bytes and has 2, so both are kept
    // until the next piece brings AC. At most 3 bytes are ever set aside here, and a later failure
    // still points at the lead byte.
    if (need == 0 || n - i >= need) return fail(kBadCodePoint, base + i + 1);
    partial_len_ = n - i;
    std::memcpy(partial_, p + i, partial_len_);
    partial_at_ = base + i;
    i = n;
    return Stop::More;
  }
}

// Closed: the escape has ended and the string goes on.
StringStep::Stop StringStep::escape(const unsigned char* p, std::size_t& i, std::size_t n, std::uint64_t base,
                                    std::string* out) {
  // Four hex digits into hex_; false while more are to come or on a failure.
  bool failed = false;
  auto hex_digits = [&] {
    for (; hex_left_ > 0; --hex_left_) {
      if (i >= n) return false;
      const unsigned char c = p[i++];
      const int h = ascii::hex_value(static_cast<char>(c));
      if (h < 0) {
        fail("invalid escape", base + i, c == '\n');
        failed = true;
        return false;
      }
      hex_ = (hex_ << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  auto put = [&](char c) {
    if (out) *out += c;
  };
  for (;;) {
    // Checked before each state, because the cases below read p[i] without looking at n. The state
    // is already stored, so the next piece enters at the same case.
    if (i >= n) return Stop::More;
    switch (escape_) {
      case Escape::None: return Stop::Closed;
      case Escape::Backslash: {
        const unsigned char c = p[i++];
        // Cleared before the byte is judged: a one-letter escape is then finished, and 'u' alone
        // sets a new state.
        escape_ = Escape::None;
        switch (c) {
          case '"': put('"'); break;
          case '\\': put('\\'); break;
          case '/': put('/'); break;
          case 'b': put('\b'); break;
          case 'f': put('\f'); break;
          case 'n': put('\n'); break;
          case 'r': put('\r'); break;
          case 't': put('\t'); break;
          case 'u':
            escape_ = Escape::Hex;
            hex_left_ = 4;
            hex_ = 0;
            break;
          default: return fail("invalid escape", base + i, c == '\n');
        }
        if (escape_ == Escape::None) return Stop::Closed;
        break;
      }
      case Escape::Hex:
        if (!hex_digits()) return failed ? Stop::Failed : Stop::More;
        // A trailing surrogate with no leading one before it.
        if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) return fail(kBadCodePoint, base + i);
        if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
          high_ = hex_;
          // Kept for the failure in LowU, which may be found when this piece is gone.
          high_end_ = base + i;
          escape_ = Escape::LowBackslash;
          break;
        }
        if (out) append_utf8(*out, hex_);
        escape_ = Escape::None;
        return Stop::Closed;
      case Escape::LowBackslash:
        if (p[i] != '\\') return fail(kLoneSurrogate, base + i + 1, p[i] == '\n');
        ++i;
        escape_ = Escape::LowU;
        break;
      case Escape::LowU:
        // The position stops at the backslash after the leading surrogate and leaves out the byte
        // that is not 'u'.
        if (p[i] != 'u') return fail(kLoneSurrogate, high_end_ + 1);
        ++i;
        escape_ = Escape::LowHex;
        hex_left_ = 4;
        hex_ = 0;
        break;
      case Escape::LowHex:
        if (!hex_digits()) return failed ? Stop::Failed : Stop::More;
        if (hex_ < 0xDC00 || hex_ > 0xDFFF) return fail(kBadCodePoint, base + i);
        // Each surrogate carries 10 bits. For D83D DE00, 0x3D << 10 is 0xF400 and the low part is
        // 0x200, which with 0x10000 makes U+1F600.
        if (out) append_utf8(*out, 0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
        escape_ = Escape::None;
        return Stop::Closed;
    }
  }
}

// The failure of a string still open when the text ends. A cut UTF-8 sequence is reported at its
// lead byte rather than at the end, and LowU means the text stopped right after the backslash that
// followed a leading surrogate.
StringStep::Failure StringStep::at_end(std::uint64_t size) const {
  if (partial_len_ > 0) return Failure{kBadCodePoint, partial_at_ + 1};
  return Failure{escape_ == Escape::LowU ? kLoneSurrogate : kStringEof, size};
}

// Expects pos_ on the opening quote. On success pos_ is past the closing one, and in_arena in
// `out` tells whether its offset counts in the arena or in the scanned text.
bool Scanner::scan_string(std::string& arena, StringRef& out, JsonError& err) {
  const std::size_t n = text_.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = ++pos_;  // past the opening quote
  std::size_t i = plain_run(data, start, n);
  if (i < n && data[i] == '"') {
    // No escape: the string is a view of the text.
    out = StringRef{false, start, i - start};
    pos_ = i + 1;
    return true;
  }
  const std::size_t arena_start = arena.size();
  // The plain part already passed goes into the arena first, since an unescaped string must lie
  // there in one stretch; the step then goes on from i.
  arena.append(text_.data() + start, i - start);
  StringStep step;
  StringStep::Failure failure;
  switch (step.read(data, i, n, 0, &arena)) {
    case StringStep::Stop::Closed:
      out = StringRef{true, arena_start, arena.size() - arena_start};
      pos_ = i;
      return true;
    // The whole text was given at once, so More means that it ended inside the string.
    case StringStep::Stop::More: failure = step.at_end(n); break;
    case StringStep::Stop::Failed: failure = step.failure(); break;
  }
  pos_ = failure.consumed;
  err = error(failure.message);
  return false;
}

namespace {

// A number past a double's range either way, which from_chars leaves
// unread: the place of its first significant digit tells an overflow
// (infinite) from an underflow (a zero of its sign). Read here rather than
// with strtod, which follows the locale's decimal mark.
double beyond_range(std::string_view text) {
  const bool negative = text.front() == '-';
  std::size_t k = negative ? 1 : 0;
  std::int64_t whole_digits = 0, leading_zeros = 0;
  bool significant = false;
  // Counts the zeros before the first significant digit on both sides of the decimal point.
  auto digit = [&](bool whole) {
    if (text[k] != '0') significant = true;
    if (whole) ++whole_digits;
    if (!significant) ++leading_zeros;
  };
  for (; k < text.size() && ascii::is_digit(text[k]); ++k) digit(true);
  if (k < text.size() && text[k] == '.')
    for (++k; k < text.size() && ascii::is_digit(text[k]); ++k) digit(false);
  // The cap in the loop below also keeps exponent * 10 plus a digit within 64 bits, however many
  // digits follow.
  std::int64_t exponent = 0;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    bool minus = text[++k] == '-';
    if (text[k] == '-' || text[k] == '+') ++k;
    // Any exponent this long is out of range already; its digits past that change nothing.
    for (; k < text.size(); ++k) exponent = std::min<std::int64_t>(exponent * 10 + (text[k] - '0'), 1'000'000'000'000);
    if (minus) exponent = -exponent;
  }
  // The left side is the power of ten of the first significant digit. 123e400 gives 3 - 0 - 1 +
  // 400 = 402, an overflow; 0.001e-400 gives 1 - 3 - 1 - 400 = -403, an underflow. Comparing with
  // 0 is enough because the value is known to be out of range.
  const bool overflow = whole_digits - leading_zeros - 1 + exponent >= 0;
  const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

// Walks the number's grammar while adding up its integer part, and converts the text to a double
// only when no integer kind can hold it. Expects a byte at pos_.
bool Scanner::scan_number(Number& out, JsonError& err) {
  const std::size_t n = text_.size();
  const char* d = text_.data();
  std::size_t start = pos_;
  bool negative = false;
  if (d[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto is_digit = [&](std::size_t k) { return k < n && ascii::is_digit(d[k]); };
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
  // A leading zero must stand alone: 0 and 0.5 pass, 01 fails.
  if (d[pos_] == '0') {
    ++pos_;
    if (is_digit(pos_)) {
      err = peek_error("invalid number");
      return false;
    }
  } else {
    while (is_digit(pos_)) {
      unsigned digit = static_cast<unsigned>(d[pos_] - '0');
      // Tests before multiplying whether value * 10 + digit would pass 2^64 - 1. After
      // 1844674407370955161 a 5 still fits, while a 6 does not. The wrapped value is not used
      // afterwards.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
  }
  // An integer too large for 64 bits is read as a double instead of failing.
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
      // Negated while unsigned, because 2^63 has no positive signed form; it becomes the smallest
      // int64.
      out.i = static_cast<std::int64_t>(0 - value);
      return true;
    }
    if (value == 0) {
      out.kind = Kind::Float;
      out.d = -0.0;
      return true;
    }
  }
  // Fractions, exponents, integers above 2^64 - 1 and negative ones below -2^63 arrive here.
  double v = 0;
  auto [ptr, ec] = std::from_chars(d + start, d + pos_, v);
  if (ec == std::errc::result_out_of_range) {
    v = beyond_range(std::string_view(d + start, pos_ - start));
  } else if (ec != std::errc()) {
    err = error("invalid number");
    return false;
  }
  // An overflow is refused but an underflow is kept: 1e400 fails, while 1e-400 reads as zero.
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
    // The byte is consumed before it is compared, so the failure's position takes in the one that
    // did not match.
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

  // The returned reference holds until the next push, which may move the nodes.
  Document::Node& push(Kind kind) {
    auto& n = doc.nodes_.emplace_back();
    n.kind = kind;
    n.in_arena = false;
    n.len = 0;
    // The node's own index plus one, which is final for a value without children; end_container
    // moves it for the others.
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
    // The document will hold its own text from `base` on, so a string at 105 in a subtree starting
    // at 100 gets offset 5. Arena offsets need no shift.
    n.offset = s.in_arena ? s.offset : s.offset - base;
    n.len = static_cast<std::uint32_t>(s.len);
  }
  std::uint32_t begin_container(Kind kind) {
    push(kind);
    return static_cast<std::uint32_t>(doc.nodes_.size() - 1);
  }
  // Takes an index, not a reference, since the children's pushes may have moved the node. For
  // {"a":[1,2]} the array at index 2 gets len 2 and next 5, and the object at 0 gets len 1 and
  // next 5.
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
  // Copied once the end is known. The nodes hold offsets and not pointers, so they fit the new
  // text, and the result does not depend on the scanner's.
  doc->body_.assign(s.text().substr(start, s.pos() - start));
  return std::shared_ptr<const Document>(std::move(doc));
}

OwnedValue OwnedValue::empty_object() {
  // Parsed on the first call and shared by all later ones; the returned value holds a reference
  // that keeps it alive.
  static const std::shared_ptr<const Document> doc = *Document::parse("{}");
  return OwnedValue(doc, doc->root());
}

}  // namespace korvane::json
