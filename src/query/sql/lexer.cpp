/*
 * Splits SQL text into tokens in one left-to-right pass, each token carrying the byte offset where
 * it starts. The readers for quoted text share one cursor, passed by reference: they enter with it
 * on the opening quote and leave it just past the closing one. Whitespace and comments yield no
 * token. The first text that cannot be read throws a Failure, which tokenize catches and returns
 * as an error, so no partial token list gets out.
 */
#include "query/sql/lexer.h"

#include <utility>

#include "query/sql/words.h"

namespace korvane::query::sql {
namespace {


// Thrown within the descent only, so that each step reads as the grammar
// does; parse_statements turns it into its error value.
struct Failure {
  ParseError error;
};

[[noreturn]] void fail(std::string message, std::size_t offset) {
  throw Failure{ParseError{std::move(message), offset}};
}

// Reads a text between `quote` characters where a doubled quote stands for one.
std::string read_quoted(std::string_view text, std::size_t& i, char quote, const char* what) {
  // Kept for the error, so an unterminated text is reported at its opening quote and not at the
  // end of input. For `'it''s'` the first find stops at 3, the pair at 3 and 4 adds one quote, and
  // the next find ends at 6 with the value it's.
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
    // The backslash and its next character are consumed together, so in `E'a\\'` the second
    // backslash cannot escape the closing quote. `E'a\'b'` gives a''b. Unlike the result of
    // read_quoted, this text keeps its quotes doubled.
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
  if (k < text.size() && (ascii_alpha(text[k]) || text[k] == '_')) {
    while (k < text.size() && (ascii_alpha(text[k]) || ascii_digit(text[k]) || text[k] == '_')) ++k;
  }
  // For `$a$` at 0, k stops at 2 and the length is 3. A tag cannot start with a digit, so `$1`
  // gives 0.
  return k < text.size() && text[k] == '$' ? k + 1 - i : 0;
}

std::vector<Token> read_tokens(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Reads past the end give '\0', so lookahead below needs no bounds checks.
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  while (i < n) {
    const char c = text[i];
    const char upper = ascii_upper(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && at(i + 1) == '-') {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) fail("unterminated comment", i);
      i = end + 2;
    } else if ((upper == 'N' || upper == 'E' || upper == 'X' || upper == 'B') && at(i + 1) == '\'') {
      const std::size_t start = i++;
      Token t{Token::StringLit, "", start};
      if (upper == 'E') {
        t.string_kind = String::Escape;
        t.text = read_escape_string(text, i);
      } else {
        t.text = read_quoted(text, i, '\'', "string literal");
        t.string_kind = upper == 'N' ? String::National : upper == 'X' ? String::Hex : String::Bit;
        for (char d : t.text) {
          const bool hex = ascii_digit(d) || (ascii_upper(d) >= 'A' && ascii_upper(d) <= 'F');
          if (upper == 'X' && !hex) fail("invalid hexadecimal string", start);
          if (upper == 'B' && d != '0' && d != '1') fail("invalid bit string", start);
        }
      }
      out.push_back(std::move(t));
    } else if (word_start(c)) {
      const std::size_t start = i;
      while (i < n && word_part(text[i])) ++i;
      out.push_back({Token::Word, std::string(text.substr(start, i - start)), start});
    } else if (ascii_digit(c) || (c == '.' && ascii_digit(at(i + 1)))) {
      const std::size_t start = i;
      while (ascii_digit(at(i))) ++i;
      if (at(i) == '.') {
        ++i;
        while (ascii_digit(at(i))) ++i;
      }
      // An exponent is taken only if a digit follows it, with or without a sign. In `1e+` the
      // cursor stays on the e, and the check below sees it.
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t k = i + 1;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (ascii_digit(at(k))) {
          i = k;
          while (ascii_digit(at(i))) ++i;
        }
      }
      // A number must not run into another dot, so `1.2.3` fails as a whole instead of splitting
      // into 1.2 and .3.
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
      // The body ends at the next exact copy of the delimiter and is taken verbatim: `$a$x$$y$a$`
      // gives x$$y.
      const std::size_t end = text.find(delimiter, i + delimiter.size());
      if (end == std::string_view::npos) fail("unterminated dollar-quoted string", start);
      const std::size_t body = i + delimiter.size();
      out.push_back({Token::StringLit, std::string(text.substr(body, end - body)), start});
      i = end + delimiter.size();
    } else {
      static constexpr std::string_view kTwo[] = {"<>", "!=", "<=", ">=", "||", "<<", ">>", "::"};
      std::string_view symbol;
      // Pairs are tried before single characters, so `<=` stays one token. A lone `!` matches
      // neither set and is refused.
      for (std::string_view two : kTwo) {
        if (text.substr(i, 2) == two) symbol = two;
      }
      if (symbol.empty()) {
        if (std::string_view("(),.;*+-/%=<>[]:&|#~").find(c) == std::string_view::npos) {
          fail("unexpected character", i);
        }
        symbol = text.substr(i, 1);
      }
      out.push_back({Token::Symbol, std::string(symbol), i});
      i += symbol.size();
    }
  }
  // The closing End token means the list is never empty, and gives errors at the end of input an
  // offset.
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

}  // namespace korvane::query::sql
