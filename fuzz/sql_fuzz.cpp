// Any text through the SQL parser, as statements and as a scan filter. What
// parses must render to a text that parses again to the same rendering, and
// a scan built from it must hold the filter's rendering unchanged and stay
// one statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "query/scan_sql.h"
#include "query/sql/parser.h"
#include "query/sql/render.h"

using namespace korvane::query;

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

  sql::ExprPtr filter = parse_filter_expression(text);
  if (filter) {
    const std::string once = sql::render(*filter);
    sql::ExprPtr again = parse_filter_expression(once);
    require(again != nullptr);
    require(sql::render(*again) == once);
    auto scan = build_scan_sql(ScanArguments{"t", std::nullopt, std::nullopt, text, std::nullopt});
    require(scan.ok() && *scan == "SELECT * FROM t WHERE " + once);
    // Whatever the filter holds, the scan stays one SELECT whose filter is the WHERE clause.
    auto statements = sql::parse_statements(*scan);
    require(statements.ok() && statements->size() == 1);
    const auto* select = std::get_if<sql::Select>(&statements->front());
    require(select != nullptr && select->where && !select->limit && select->from.size() == 1);
    require(sql::render(*select->where) == once);
  }
  return 0;
}
