// The byte-level steps of the JSON readers (json.cpp, chunks.cpp): private to
// src/core/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane::json {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace korvane::json
