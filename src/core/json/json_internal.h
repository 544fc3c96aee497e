// The byte-level steps of the JSON readers (json.cpp, chunks.cpp): the one
// string grammar both the one-pass scanner and the piece-by-piece reader
// read with. Private to src/core/json.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvane::json {

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Whether any of eight bytes ends a string, starts an escape or needs a
// check (a control or a non-ASCII byte): a mask whose lowest set bit falls in
// the first such byte (little-endian), or 0. Higher bits may be set falsely
// by borrows, so only the lowest one counts.
inline std::uint64_t string_stops(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t below_space = (v - ones * 0x20) & ~v & highs;
  return zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\')) | below_space | (v & highs);
}

// Steps from p[i] over the bytes of a string that stand for themselves: it
// stops at the closing quote, a backslash, a control byte, a UTF-8 sequence
// that is malformed or cut by the end at n, or at n.
inline std::size_t plain_run(const unsigned char* p, std::size_t i, std::size_t n) {
  for (;;) {
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= n; i += 8) {
        if (std::uint64_t stops = string_stops(p + i)) {
          i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
          break;
        }
      }
    }
    if (i >= n) return n;
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
}

// The rest of a string after its opening quote, read from as many pieces as
// it comes in: escapes, surrogate pairs and UTF-8 sequences may be cut
// anywhere. A whole text is one piece.
class StringStep {
 public:
  enum class Stop : std::uint8_t { Closed, More, Failed };
  struct Failure {
    const char* message = nullptr;
    std::uint64_t consumed = 0;     // where reading stopped, in the whole text
    bool after_line_break = false;  // the last byte consumed was a line break
  };

  // Nothing is pending: no escape or UTF-8 sequence is cut.
  bool at_rest() const { return escape_ == Escape::None && partial_len_ == 0; }
  // Reads from p[i] (p[0] standing at `base` in the whole text) to the
  // closing quote, which it steps over, or to n. The unescaped text is
  // appended to `out`; with none it is checked only.
  Stop read(const unsigned char* p, std::size_t& i, std::size_t n, std::uint64_t base, std::string* out);
  // The text ended, `size` bytes long, inside the string.
  Failure at_end(std::uint64_t size) const;
  const Failure& failure() const { return failure_; }

 private:
  enum class Escape : std::uint8_t { None, Backslash, Hex, LowBackslash, LowU, LowHex };
  Stop escape(const unsigned char* p, std::size_t& i, std::size_t n, std::uint64_t base, std::string* out);
  Stop fail(const char* message, std::uint64_t consumed, bool after_line_break = false) {
    failure_ = Failure{message, consumed, after_line_break};
    return Stop::Failed;
  }

  Escape escape_ = Escape::None;
  int hex_left_ = 0;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;
  std::uint64_t high_end_ = 0;  // where the leading surrogate's escape ended
  unsigned char partial_[4] = {0};
  std::size_t partial_len_ = 0;
  std::uint64_t partial_at_ = 0;
  Failure failure_;
};

}  // namespace korvane::json
