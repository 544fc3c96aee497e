#include "sql/lexer.h"

#include <cstdint>
#include <utility>

#include "core/ascii.h"
#include "core/quoted.h"
#include "sql/words.h"

namespace korvane::sql {
namespace {

// The text is split as PostgreSQL's scanner splits it, so that the tokens
// read here are the tokens the server reads: where the two could part, the
// text is refused instead.

struct Failure {
  ParseError error;
};

[[noreturn]] void fail(std::string message, std::size_t offset) {
  throw Failure{ParseError{std::move(message), offset}};
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The characters a run of operator characters is made of: the run is one
// operator, however long.
bool operator_char(char c) { return std::string_view("~!@#^&|`?+-*/%<>=").find(c) != std::string_view::npos; }

// The operators of the dialect; any other run is refused.
bool known_operator(std::string_view op) {
  static constexpr std::string_view kKnown[] = {"+",  "-", "*", "/", "%",  "<",  ">", "=",  "<>", "!=",  "<=", ">=",
                                                "||", "|", "#", "&", "<<", ">>", "~", "~*", "!~", "!~*", "->", "->>"};
  for (std::string_view k : kKnown) {
    if (k == op) return true;
  }
  return false;
}

// Past white space and comments from `i`. A `--` comment ends at a line feed
// or a carriage return; block comments nest.
std::size_t skip_space(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n) {
    if (space(text[i])) {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t start = i;
      int depth = 0;
      i += 2;
      for (;;) {
        if (i + 1 >= n) fail("unterminated comment", start);
        if (text[i] == '/' && text[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (text[i] == '*' && text[i + 1] == '/') {
          i += 2;
          if (depth-- == 0) break;
        } else {
          ++i;
        }
      }
    } else {
      break;
    }
  }
  return i;
}

// Reads a text between `quote` characters where a doubled quote stands for one.
std::string read_quoted(std::string_view text, std::size_t& i, char quote, const char* what) {
  const std::size_t start = i++;
  std::string value;
  for (;;) {
    const std::size_t end = text.find(quote, i);
    if (end == std::string_view::npos) fail(std::string("unterminated ") + what, start);
    value.append(text.substr(i, end - i));
    i = end + 1;
    if (i < text.size() && text[i] == quote) {
      value.push_back(quote);
      ++i;
      continue;
    }
    return value;
  }
}

// E'...': a backslash escapes the next character. The text is kept as written
// so that its meaning stays the reader's, except that an escaped quote becomes
// a doubled one: then every quote inside comes in pairs, and a reader that
// knows no backslash escapes still ends the literal where this one does.
std::string read_escape_string(std::string_view text, std::size_t& i) {
  const std::size_t start = i++;
  std::string raw;
  for (;;) {
    if (i >= text.size()) fail("unterminated string literal", start);
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) fail("unterminated string literal", start);
      if (text[i + 1] == '\'') {
        raw += "''";
      } else {
        raw += '\\';
        raw += text[i + 1];
      }
      i += 2;
    } else if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        raw += "''";
        i += 2;
      } else {
        ++i;
        return raw;
      }
    } else {
      raw += c;
      ++i;
    }
  }
}

// `$$...$$` or `$tag$...$tag$`; the length of the opening delimiter, or 0.
std::size_t dollar_delimiter(std::string_view text, std::size_t i) {
  std::size_t k = i + 1;
  if (k < text.size() && (ascii::is_alpha(text[k]) || text[k] == '_')) {
    while (k < text.size() && (ascii::is_alpha(text[k]) || ascii::is_digit(text[k]) || text[k] == '_')) ++k;
  }
  return k < text.size() && text[k] == '$' ? k + 1 - i : 0;
}

// The text of U&'...' or U&"...": `escape` then four hexadecimal digits, or
// `escape` `+` and six, is a code point (a surrogate pair makes one); a
// doubled `escape` is the escape character itself. Anything else after it,
// a lone surrogate and the code point 0 are refused, as the server refuses
// them.
std::string decode_unicode_escapes(std::string_view body, char escape, std::size_t offset) {
  std::string out;
  std::uint32_t high = 0;  // a pending high surrogate
  std::size_t i = 0;
  auto code_point = [&](std::size_t digits) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = i + k < body.size() ? ascii::hex_value(body[i + k]) : -1;
      if (h < 0) fail("invalid Unicode escape", offset);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    return cp;
  };
  while (i < body.size()) {
    if (body[i] != escape) {
      if (high != 0) fail("invalid Unicode surrogate pair", offset);
      out += body[i++];
      continue;
    }
    ++i;
    if (i < body.size() && body[i] == escape) {
      if (high != 0) fail("invalid Unicode surrogate pair", offset);
      out += escape;
      ++i;
      continue;
    }
    std::uint32_t cp;
    if (i < body.size() && body[i] == '+') {
      ++i;
      cp = code_point(6);
    } else {
      cp = code_point(4);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (high != 0) fail("invalid Unicode surrogate pair", offset);
      high = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (high == 0) fail("invalid Unicode surrogate pair", offset);
      cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
      high = 0;
    } else if (high != 0) {
      fail("invalid Unicode surrogate pair", offset);
    }
    if (cp == 0 || cp > 0x10FFFF) fail("invalid Unicode escape value", offset);
    append_utf8(out, static_cast<char32_t>(cp));
  }
  if (high != 0) fail("invalid Unicode surrogate pair", offset);
  return out;
}

// U&'...' or U&"..." at `i`, with the UESCAPE clause that may follow it.
Token read_unicode_literal(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  i += 2;
  const bool ident = text[i] == '"';
  const std::string body = read_quoted(text, i, ident ? '"' : '\'', ident ? "quoted identifier" : "string literal");
  char escape = '\\';
  const std::size_t after = skip_space(text, i);
  const std::string_view word = text.substr(after, 7);
  if (ascii::uppered(word) == "UESCAPE" && !(after + 7 < text.size() && word_part(text[after + 7]))) {
    std::size_t k = skip_space(text, after + 7);
    if (k >= text.size() || text[k] != '\'') fail("expected the escape character after UESCAPE", k);
    const std::string chosen = read_quoted(text, k, '\'', "string literal");
    const char c = chosen.size() == 1 ? chosen[0] : '\0';
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80 || ascii::hex_value(c) >= 0 || c == '+' || c == '\'' ||
        c == '"' || space(c))
      fail("invalid Unicode escape character", after);
    escape = c;
    i = k;
  }
  Token t{ident ? Token::QuotedIdent : Token::StringLit, decode_unicode_escapes(body, escape, start), start};
  return t;
}

std::vector<Token> read_tokens(std::string_view text) {
  std::vector<Token> out;
  const std::size_t n = text.size();
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) fail("unexpected character", nul);
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  std::size_t i = skip_space(text, 0);
  while (i < n) {
    const char c = text[i];
    const char upper = ascii::to_upper(c);
    if (upper == 'U' && at(i + 1) == '&' && (at(i + 2) == '\'' || at(i + 2) == '"')) {
      out.push_back(read_unicode_literal(text, i));
    } else if ((upper == 'N' || upper == 'E' || upper == 'X' || upper == 'B') && at(i + 1) == '\'') {
      const std::size_t start = i++;
      Token t{Token::StringLit, "", start};
      if (upper == 'E') {
        t.string_kind = String::Escape;
        t.text = read_escape_string(text, i);
      } else {
        t.text = read_quoted(text, i, '\'', "string literal");
        t.string_kind = upper == 'N' ? String::National : upper == 'X' ? String::Hex : String::Bit;
        // A national string has no escaped form; a backslash in it would end
        // it elsewhere for a reader that honours backslash escapes.
        if (upper == 'N' && t.text.find('\\') != std::string::npos) fail("backslash in a national string", start);
        for (char d : t.text) {
          if (upper == 'X' && ascii::hex_value(d) < 0) fail("invalid hexadecimal string", start);
          if (upper == 'B' && d != '0' && d != '1') fail("invalid bit string", start);
        }
      }
      out.push_back(std::move(t));
    } else if (word_start(c)) {
      const std::size_t start = i;
      while (i < n && word_part(text[i])) ++i;
      out.push_back({Token::Word, std::string(text.substr(start, i - start)), start});
    } else if (ascii::is_digit(c) || (c == '.' && ascii::is_digit(at(i + 1)))) {
      const std::size_t start = i;
      while (ascii::is_digit(at(i))) ++i;
      if (at(i) == '.') {
        ++i;
        while (ascii::is_digit(at(i))) ++i;
      }
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t k = i + 1;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (ascii::is_digit(at(k))) {
          i = k;
          while (ascii::is_digit(at(i))) ++i;
        }
      }
      if (word_part(at(i)) || at(i) == '.') fail("invalid number", start);
      out.push_back({Token::NumberLit, std::string(text.substr(start, i - start)), start});
    } else if (c == '\'') {
      const std::size_t start = i;
      std::string value = read_quoted(text, i, '\'', "string literal");
      out.push_back({Token::StringLit, std::move(value), start});
    } else if (c == '"') {
      const std::size_t start = i;
      std::string value = read_quoted(text, i, '"', "quoted identifier");
      out.push_back({Token::QuotedIdent, std::move(value), start});
    } else if (c == '$' && dollar_delimiter(text, i) != 0) {
      const std::size_t start = i;
      const std::string_view delimiter = text.substr(i, dollar_delimiter(text, i));
      const std::size_t end = text.find(delimiter, i + delimiter.size());
      if (end == std::string_view::npos) fail("unterminated dollar-quoted string", start);
      const std::size_t body = i + delimiter.size();
      out.push_back({Token::StringLit, std::string(text.substr(body, end - body)), start});
      i = end + delimiter.size();
    } else if (operator_char(c)) {
      // The whole run of operator characters, up to a comment inside it. A
      // run of more than one character that ends in + or - loses that end
      // unless it holds a character no SQL operator has (`a=-1` is `=` and
      // `-1`, while `a|-b` is the one operator `|-`).
      std::size_t end = i;
      while (end < n && operator_char(text[end])) ++end;
      std::string_view run = text.substr(i, end - i);
      for (std::size_t k = 1; k + 1 < run.size(); ++k) {
        if (run.substr(k, 2) == "/*" || run.substr(k, 2) == "--") {
          run = run.substr(0, k);
          break;
        }
      }
      if (run.size() > 1 && (run.back() == '+' || run.back() == '-') &&
          run.find_first_of("~!@#^&|`?%") == std::string_view::npos) {
        do run.remove_suffix(1);
        while (run.size() > 1 && (run.back() == '+' || run.back() == '-'));
      }
      if (!known_operator(run)) fail(run.size() == 1 ? "unexpected character" : "unknown operator", i);
      out.push_back({Token::Symbol, std::string(run), i});
      i += run.size();
    } else if (c == ':' && at(i + 1) == ':') {
      out.push_back({Token::Symbol, "::", i});
      i += 2;
    } else if (std::string_view("(),.;[]:").find(c) != std::string_view::npos) {
      out.push_back({Token::Symbol, std::string(1, c), i});
      ++i;
    } else {
      fail("unexpected character", i);
    }
    i = skip_space(text, i);
  }
  out.push_back({Token::End, std::string(), n});
  return out;
}

}  // namespace

Result<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  try {
    return read_tokens(text);
  } catch (Failure& f) {
    return err(std::move(f.error));
  }
}

}  // namespace korvane::sql
