#include "core/quoted.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct QuotedCase {
  std::string_view input;
  std::string_view expected;
};

TEST(Quoted, EscapesAsTheStatusTextShowsIt) {
  const QuotedCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"\nnow", "\"say \\\"hi\\\"\\nnow\""},
      {"tab\there\rback\\slash", "\"tab\\there\\rback\\\\slash\""},
      {std::string_view("nul\0end", 7), "\"nul\\0end\""},
      {"it's", "\"it's\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // é is printable
      {"e\xCC\x81", "\"e\\u{301}\""},                // combining acute accent
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},           // no-break space (Zs)
      {"zw\xE2\x80\x8Bsp", "\"zw\\u{200b}sp\""},     // zero-width space (Cf)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},             // line separator
      {"\xEF\xBE\x9E", "\"\\u{ff9e}\""},             // halfwidth sound mark: Lm, Grapheme_Extend
      {"\xE0\xA6\xBE", "\"\\u{9be}\""},              // Bengali vowel sign AA: Mc, Grapheme_Extend
      {"\xE0\xA6\xBF", "\"\xE0\xA6\xBF\""},          // Bengali vowel sign I: Mc, not extending
      {"\xE2\x83\x9D", "\"\\u{20dd}\""},             // enclosing circle (Me)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"bad\xFF"
       "byte",
       "\"bad\xEF\xBF\xBD"
       "byte\""},  // invalid UTF-8 as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.input), c.expected) << c.input;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  const QuotedCase cases[] = {
      {"host", "host"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_utf8(c.input), c.input == c.expected);
  }
}

}  // namespace
}  // namespace korvane
