// Byte vectors written as hex, "0A 04 6A 31".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::testing {

// Characters that are not hex digits are skipped, even inside a pair, and a last digit without a
// partner is dropped: "0A 3" gives the single byte 0A.
inline std::string hex(std::string_view text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out += static_cast<char>(nibble * 16 + v);
      nibble = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that a byte such as FF indexes kDigits with 15 and 15; a signed char
  // could give a negative index.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace korvane::testing
