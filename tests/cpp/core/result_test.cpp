/*
 * Tests Result through a small digit parser and direct construction, covering early return on
 * error, matching value and error types, and move-only values.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvane {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int, std::string> sum_digits(const char* s) {
  int total = 0;
  for (; *s; ++s) {
    // An error returns from sum_digits at once: for "1x2y" the loop stops at 'x' with total at 1
    // and never looks at "2y".
    KORVANE_TRY(int d, parse_digit(*s));
    total += d;
  }
  return total;
}

TEST(Result, TryPropagatesTheFirstError) {
  struct Case {
    const char* input;
    bool ok;
    int value;
    std::string error;
  } cases[] = {
      {"123", true, 6, ""},
      {"", true, 0, ""},
      {"1x2y", false, 0, "not a digit: x"},
  };
  for (const auto& c : cases) {
    auto r = sum_digits(c.input);
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.input;
    else EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  Result<std::string, std::string> good = std::string("v");
  // With both types std::string, only the err() wrapper selects the error side.
  Result<std::string, std::string> bad = err(std::string("e"));
  EXPECT_TRUE(good.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace korvane
