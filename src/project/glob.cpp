/*
 * Compiles glob patterns and matches whole paths against them. compile expands braces into plain
 * alternatives, tokenize turns each alternative into a token list, and matches accepts a path when
 * one list consumes it to its last byte. Malformed patterns are refused with a text while
 * compiling, so matching only answers yes or no. `*`, `?` and classes stay within one path
 * component; `**` crosses separators, but only where it stands as a whole component.
 */
#include "project/glob.h"

#include <optional>

namespace korvane::project {
namespace {

using Token = Glob::Token;
using Kind = Token::Kind;

// Brace expansion would otherwise let a short pattern demand huge memory.
constexpr std::size_t kMaxAlternatives = 4096;

Token tok(Kind kind, char literal = 0) {
  Token t;
  t.kind = kind;
  t.literal = literal;
  return t;
}

// The index just past the class that opens at `open`, or npos when unclosed.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == '!') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size() && p[i] != ']') {
    // Steps over the escaped character as well, so `[a\]]` ends at its second `]` and gives 5. A
    // backslash at the very end pushes `i` past the size, which the `<` below still reads as
    // unclosed.
    if (p[i] == '\\') ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Replaces the first group by each of its parts and recurses on the result, which takes care of
// nested and later groups: `a{b,{c,d}}` becomes `ab` and `a{c,d}`, and the latter `ac` and `ad`.
// Escapes are kept in the output for tokenize to resolve.
Status<std::string> expand(std::string_view p, std::vector<std::string>& out) {
  // Find the first top-level "{".
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      std::size_t end = class_end(p, i);
      if (end == std::string_view::npos) return err(std::string("unclosed character class; missing ']'"));
      i = end;
    } else if (c == '}') {
      return err(std::string("unopened alternate group; missing '{'"));
    } else if (c == '{') {
      break;
    } else {
      ++i;
    }
  }
  if (i >= p.size()) {
    // `out` is shared by the whole recursion, so the limit counts the alternatives of the full
    // pattern: the 4097th is refused.
    if (out.size() >= kMaxAlternatives) return err(std::string("too many alternatives"));
    out.emplace_back(p);
    return {};
  }
  std::size_t open = i;
  std::vector<std::string_view> parts;
  std::size_t depth = 0, part_start = open + 1, j = open + 1;
  for (; j < p.size(); ++j) {
    char c = p[j];
    if (c == '\\') {
      ++j;
    } else if (c == '[') {
      std::size_t end = class_end(p, j);
      if (end == std::string_view::npos) return err(std::string("unclosed character class; missing ']'"));
      // The loop's own ++j then lands just past the class, so a comma or brace inside it splits
      // nothing.
      j = end - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(p.substr(part_start, j - part_start));
      part_start = j + 1;
    }
  }
  if (j >= p.size()) return err(std::string("unclosed alternate group; missing '}'"));
  parts.push_back(p.substr(part_start, j - part_start));
  std::string_view prefix = p.substr(0, open), suffix = p.substr(j + 1);
  for (std::string_view part : parts) {
    std::string next;
    next.reserve(prefix.size() + part.size() + suffix.size());
    next.append(prefix).append(part).append(suffix);
    KORVANE_CHECK(expand(next, out));
  }
  return {};
}

Result<std::vector<Token>, std::string> tokenize(std::string_view p) {
  std::vector<Token> tokens;
  // What precedes the current character, so that "**" is recognised only as
  // a whole component.
  enum class Prev { Start, Separator, RecursiveSeparator, Other };
  Prev prev = Prev::Start;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    Prev before = prev;
    prev = Prev::Other;
    switch (c) {
      case '\\':
        if (i + 1 >= p.size()) return err(std::string("dangling '\\'"));
        tokens.push_back(tok(Kind::Literal, p[i + 1]));
        i += 2;
        break;
      case '?':
        tokens.push_back(tok(Kind::AnyChar));
        ++i;
        break;
      case '[': {
        std::size_t end = class_end(p, i);
        if (end == std::string_view::npos) return err(std::string("unclosed character class; missing ']'"));
        Token t = tok(Kind::Class);
        std::size_t k = i + 1;
        if (p[k] == '!') t.negated = true, ++k;
        const std::size_t close = end - 1;
        while (k < close) {
          unsigned char lo = static_cast<unsigned char>(p[k]);
          if (p[k] == '\\') lo = static_cast<unsigned char>(p[++k]);
          ++k;
          unsigned char hi = lo;
          // A `-` makes a range only with a member after it: `[a-c]` spans a to c, while in `[a-]`
          // the class closes next and the `-` is read as a member of its own.
          if (k + 1 < close && p[k] == '-') {
            ++k;
            if (p[k] == '\\' && k + 1 < close) ++k;
            hi = static_cast<unsigned char>(p[k]);
            ++k;
            if (hi < lo) return err(std::string("invalid range in character class"));
          }
          t.ranges.emplace_back(lo, hi);
        }
        tokens.push_back(std::move(t));
        i = end;
        break;
      }
      case '*': {
        std::size_t n = 1;
        while (i + n < p.size() && p[i + n] == '*') ++n;
        bool at_end = i + n == p.size();
        // A `**` that is not a whole component acts like a single `*`, as in `a**` or `**b`, and
        // so does a run of three or more.
        if (n != 2 || before == Prev::Other || !(at_end || p[i + n] == '/')) {
          if (tokens.empty() || tokens.back().kind != Kind::Star) tokens.push_back(tok(Kind::Star));
          i += n;
          break;
        }
        i += at_end ? n : n + 1;  // a following "/" belongs to the token
        if (before == Prev::RecursiveSeparator) {
          // "**/**/" is "**/"; "**/**" at the end spans everything the first one does and more.
          if (at_end)
            tokens.back().kind =
                tokens.back().kind == Kind::RecursivePrefix ? Kind::RecursiveAll : Kind::RecursiveSuffix;
        } else if (before == Prev::Separator) {
          tokens.pop_back();
          tokens.push_back(tok(at_end ? Kind::RecursiveSuffix : Kind::RecursiveMiddle));
        } else {
          tokens.push_back(tok(at_end ? Kind::RecursiveAll : Kind::RecursivePrefix));
        }
        prev = at_end ? Prev::Other : Prev::RecursiveSeparator;
        break;
      }
      default:
        tokens.push_back(tok(Kind::Literal, c));
        if (c == '/') prev = Prev::Separator;
        ++i;
    }
  }
  return tokens;
}

// Backtracking matcher for one token list and one path, both of which must outlive it. memo_ has a
// cell for each pair of token and position (-1 not tried, 0 no, 1 yes), so a pair is worked out
// once however many stars lead to it. For the path `ab` a row is 3 cells wide, since the end is a
// position too.
class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view s)
      : t_(tokens), s_(s), memo_((tokens.size() + 1) * (s.size() + 1), -1) {}

  bool run(std::size_t ti = 0, std::size_t si = 0) {
    if (ti == t_.size()) return si == s_.size();
    signed char& m = memo_[ti * (s_.size() + 1) + si];
    if (m >= 0) return m != 0;
    bool r = step(ti, si);
    m = r ? 1 : 0;
    return r;
  }

 private:
  bool step(std::size_t ti, std::size_t si) {
    const Token& t = t_[ti];
    const std::size_t n = s_.size();
    switch (t.kind) {
      case Kind::Literal: return si < n && s_[si] == t.literal && run(ti + 1, si + 1);
      // Matching goes byte by byte, so a character of two bytes in UTF-8 takes two `?`.
      case Kind::AnyChar: return si < n && s_[si] != '/' && run(ti + 1, si + 1);
      case Kind::Class: {
        // Tested ahead of the negation, so `[!a]` does not accept a `/` either.
        if (si >= n || s_[si] == '/') return false;
        auto c = static_cast<unsigned char>(s_[si]);
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        return in != t.negated && run(ti + 1, si + 1);
      }
      case Kind::Star:
        // The rest is tried before the stop test, so the star can be empty and can end right at a
        // `/` or at the end of the path. `*.sql` on `a.sql` fails at k = 0 and matches at k = 1.
        for (std::size_t k = si;; ++k) {
          if (run(ti + 1, k)) return true;
          if (k >= n || s_[k] == '/') return false;
        }
      case Kind::RecursivePrefix:  // "" or anything ending in "/"
        if (run(ti + 1, si)) return true;
        for (std::size_t k = si + 1; k <= n; ++k) {
          if (s_[k - 1] == '/' && run(ti + 1, k)) return true;
        }
        return false;
      case Kind::RecursiveMiddle:  // "/" or "/.../"
        if (si >= n || s_[si] != '/') return false;
        for (std::size_t k = si + 1; k <= n; ++k) {
          if (s_[k - 1] == '/' && run(ti + 1, k)) return true;
        }
        return false;
      case Kind::RecursiveSuffix: return si < n && s_[si] == '/' && ti + 1 == t_.size();
      case Kind::RecursiveAll:
        return ti + 1 == t_.size() || [&] {
          for (std::size_t k = si; k <= n; ++k) {
            if (run(ti + 1, k)) return true;
          }
          return false;
        }();
    }
    return false;
  }

  const std::vector<Token>& t_;
  std::string_view s_;
  std::vector<signed char> memo_;
};

}  // namespace

Result<Glob, std::string> Glob::compile(std::string_view pattern, GlobOptions options) {
  std::vector<std::string> expanded;
  if (options.braces) {
    KORVANE_CHECK(expand(pattern, expanded));
  } else {
    // Without expansion `{`, `,` and `}` reach tokenize as ordinary literals.
    expanded.emplace_back(pattern);
  }
  Glob glob;
  for (const std::string& alt : expanded) {
    // One malformed alternative refuses the whole pattern.
    KORVANE_TRY(auto tokens, tokenize(alt));
    glob.alternatives_.push_back(std::move(tokens));
  }
  return glob;
}

bool Glob::matches(std::string_view path) const {
  for (const auto& tokens : alternatives_) {
    if (Matcher(tokens, path).run()) return true;
  }
  return false;
}

}  // namespace korvane::project
