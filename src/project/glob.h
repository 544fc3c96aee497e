// Glob patterns over "/"-separated relative paths. Case-sensitive; `*`, `?`
// and classes never match "/"; `**` as a whole component spans any number of
// directories; `[...]` classes (negated by a leading `!`), `{a,b}`
// alternatives (optional) and backslash escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::project {

struct GlobOptions {
  bool braces = true;  // ignore files take "{" literally
};

class Glob {
 public:
  // The error is the reason the pattern does not compile.
  static Result<Glob, std::string> compile(std::string_view pattern, GlobOptions options = {});
  bool matches(std::string_view path) const;

  struct Token {
    enum class Kind : std::uint8_t {
      Literal,
      AnyChar,
      Star,
      Class,
      RecursivePrefix,
      RecursiveMiddle,
      RecursiveSuffix,
      RecursiveAll
    };
    Kind kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // inclusive
  };

 private:
  std::vector<std::vector<Token>> alternatives_;
};

}  // namespace korvane::project
