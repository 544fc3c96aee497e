/*
 * Checks the glob matcher against pairs of pattern and path, then the patterns it must refuse, and
 * finally its cost on a pattern with many stars. In each test the pattern is compiled first, and
 * matches() is called only on a successful result.
 */
#include "project/glob.h"

#include <gtest/gtest.h>

namespace korvane::project {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(Glob, MatchesPathsComponentWise) {
  const GlobCase cases[] = {
      {"*.py", "main.py", true},
      {"*.py", "models/a.py", false},  // "*" does not cross "/"
      {"*.py", "main.PY", false},
      {"?.sql", "a.sql", true},
      {"?.sql", "/.sql", false},
      {"models/*.sql", "models/x.sql", true},
      {"models/*.sql", "models/sub/x.sql", false},
      {"**/*.sql", "x.sql", true},
      {"**/*.sql", "a/b/c/x.sql", true},
      {"models/**/x.sql", "models/x.sql", true},
      {"models/**/x.sql", "models/a/b/x.sql", true},
      {"models/**/x.sql", "modelsx.sql", false},
      {"models/**", "models/a/b.sql", true},
      {"models/**", "models", false},
      {"**", "any/thing.sql", true},
      {"a**.sql", "abc.sql", true},  // not a whole component: a plain star
      {"a**.sql", "a/b.sql", false},
      {"**/**/x.sql", "a/x.sql", true},
      {"[ab].sql", "b.sql", true},
      {"[ab].sql", "c.sql", false},
      {"[!ab].sql", "c.sql", true},
      {"[!ab].sql", "a.sql", false},
      {"[a-c]x.sql", "bx.sql", true},
      {"[]a].sql", "].sql", true},
      {"x[/]y", "x/y", false},
      {"{a,b/c}.sql", "b/c.sql", true},
      {"{a,b/c}.sql", "a.sql", true},
      {"{a,b}.sql", "c.sql", false},
      {"x{a,{b,c}d}.sql", "xcd.sql", true},
      {"x{,y}.sql", "x.sql", true},
      {"\\*.sql", "*.sql", true},
      {"\\*.sql", "a.sql", false},
      {"[{]a.sql", "{a.sql", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.ok()) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " on " << c.path;
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  // In order: a class left open, a negated one left open, a brace without its end, an end without
  // its brace, a trailing backslash with nothing to escape, and a range that runs backwards.
  for (const char* pattern : {"models/[x.sql", "[!", "{a,b", "a}b", "x\\", "[z-a]"}) {
    EXPECT_FALSE(Glob::compile(pattern).ok()) << pattern;
  }
  // Ignore files take braces literally.
  auto literal = Glob::compile("{a", GlobOptions{.braces = false});
  ASSERT_TRUE(literal.ok());
  EXPECT_TRUE(literal->matches("{a"));
}

// The path has no "b", so a matcher that retried every placement of the stars would practically
// never finish. No time is measured; a slow matcher shows up as a hanging test.
TEST(Glob, StaysFastOnManyStars) {
  auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob.ok());
  EXPECT_FALSE(glob->matches(std::string(200, 'a')));
}

}  // namespace
}  // namespace korvane::project
