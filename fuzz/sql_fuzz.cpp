// Any text through the SQL parser, as statements and as a scan filter. What
// parses must render to a text that parses again to the same rendering. A
// filter's rendering must read back as the same tree: the same forms in the
// same places once parentheses are set aside, and every parenthesis of the
// rendering a node of the tree read back (so parse(render(x)) differs from x
// only by the parentheses the renderer added). A scan built from it must hold
// that rendering unchanged, stay one statement, and have its string literals
// end in the same places whether or not the reader honours backslash escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/scan_sql.h"
#include "sql/parser.h"
#include "sql/render.h"

using namespace korvane;

namespace {

std::string render_all(const std::vector<sql::Statement>& statements) {
  std::string out;
  for (const auto& s : statements) {
    if (!out.empty()) out += "; ";
    out += sql::render(s);
  }
  return out;
}

void require(bool ok) {
  if (!ok) std::abort();
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where each '...' literal of a rendering starts and ends, for a reader that
// honours backslash escapes inside '...' or one that does not; E'...' honours
// them in both readings. A rendering holds no other kind of string.
std::vector<std::pair<std::size_t, std::size_t>> literal_spans(std::string_view text, bool backslash) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && !(text[j] == '"' && (j + 1 >= text.size() || text[j + 1] != '"')))
        j += text[j] == '"' ? 2 : 1;
      i = j + 1;
    } else if (text[i] == '\'') {
      const bool escaped =
          backslash || (i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') && (i < 2 || !word_char(text[i - 2])));
      std::size_t j = i + 1;
      while (j < text.size()) {
        if (escaped && text[j] == '\\') {
          j += 2;
        } else if (text[j] == '\'' && j + 1 < text.size() && text[j + 1] == '\'') {
          j += 2;
        } else if (text[j] == '\'') {
          break;
        } else {
          ++j;
        }
      }
      spans.emplace_back(i, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return spans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = sql::parse_statements(text);
  if (parsed.ok()) {
    const std::string once = render_all(*parsed);
    auto again = sql::parse_statements(once);
    require(again.ok());
    require(render_all(*again) == once);
  }

  sql::ExprPtr filter = sql::parse_filter_expression(text);
  if (filter) {
    require(text.find('\0') == std::string_view::npos);
    const std::string once = sql::render(*filter);
    sql::ExprPtr again = sql::parse_filter_expression(once);
    require(again != nullptr);
    require(sql::render(*again) == once);
    require(sql::render_grouped(*again) == sql::render_grouped(*filter));
    auto scan = sql::build_scan_sql(sql::ScanArguments{"t", std::nullopt, std::nullopt, text, std::nullopt});
    require(scan.ok() && *scan == "SELECT * FROM t WHERE " + once);
    require(literal_spans(*scan, false) == literal_spans(*scan, true));
    // Whatever the filter holds, the scan stays one SELECT whose filter is the WHERE clause.
    auto statements = sql::parse_statements(*scan);
    require(statements.ok() && statements->size() == 1);
    const auto* select = std::get_if<sql::Select>(&statements->front());
    require(select != nullptr && select->where && !select->limit && select->from.size() == 1);
    require(sql::render(*select->where) == once);
  }
  return 0;
}
