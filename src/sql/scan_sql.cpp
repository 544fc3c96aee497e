#include "sql/scan_sql.h"

#include <utility>
#include <variant>

#include "core/log.h"
#include "sql/parser.h"
#include "sql/render.h"
#include "sql/words.h"

namespace korvane::sql {
namespace {

constexpr std::string_view kLogTarget = "korvane::python::query";

// `ns.orders` names a table in a namespace and is kept as written; any other
// text is one name, quoted as a whole, so that no table or namespace text can
// reach past its own identifier into the statement.
void append_object_name(sql::Name& name, std::string_view text) {
  sql::Name parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!sql::is_simple_identifier(part)) {
      name.push_back(sql::Ident{std::string(text), true});
      return;
    }
    parts.push_back(sql::Ident{std::string(part), false});
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto& part : parts) name.push_back(std::move(part));
}

sql::Ident column_part(std::string_view text) {
  return sql::Ident{std::string(text), !(text == "*" || sql::is_simple_identifier(text))};
}

// Split at the last dot only: in `a.b.c` the qualifier is `a.b`.
sql::ExprPtr column_reference(std::string_view entry) {
  sql::Name name;
  const std::size_t dot = entry.rfind('.');
  if (dot != std::string_view::npos) name.push_back(column_part(entry.substr(0, dot)));
  name.push_back(column_part(dot == std::string_view::npos ? entry : entry.substr(dot + 1)));
  return std::make_unique<sql::Expr>(sql::Expr{sql::Column{std::move(name)}});
}

}  // namespace

std::string_view ScanSqlError::text() const {
  switch (kind) {
    case Kind::EmptyColumnList: return "Empty column list";
    case Kind::InvalidFilter: return "Invalid SQL filter";
  }
  return "";
}

sql::ExprPtr parse_filter_expression(std::string_view filters) {
  // The filter is read as the one item of a SELECT, so that the parser decides
  // where the expression ends; whatever else that SELECT holds was written by
  // the user too and would otherwise be lost without a word.
  std::string text = "SELECT ";
  text += filters;
  auto statements = sql::parse_statements(text);
  if (!statements.ok() || statements->size() != 1) return nullptr;
  auto* select = std::get_if<sql::Select>(&statements->front());
  if (select == nullptr || select->quantifier != sql::Quantifier::None || select->items.size() != 1 ||
      !select->from.empty() || select->where || select->limit)
    return nullptr;
  sql::SelectItem& item = select->items.front();
  if (item.alias || std::holds_alternative<sql::Wildcard>(item.expr->node)) return nullptr;
  return std::move(item.expr);
}

Result<std::string, ScanSqlError> build_scan_sql(const ScanArguments& args) {
  sql::Select select;
  if (!args.columns) {
    select.items.push_back({std::make_unique<sql::Expr>(sql::Expr{sql::Wildcard{}}), std::nullopt});
  } else if (args.columns->empty()) {
    return err(ScanSqlError{ScanSqlError::Kind::EmptyColumnList});
  } else {
    for (const std::string& entry : *args.columns) select.items.push_back({column_reference(entry), std::nullopt});
  }

  sql::Name table;
  if (args.ns) append_object_name(table, *args.ns);
  append_object_name(table, args.table);
  select.from.push_back(std::move(table));

  if (args.filters) {
    select.where = parse_filter_expression(*args.filters);
    if (!select.where) return err(ScanSqlError{ScanSqlError::Kind::InvalidFilter});
  }
  if (args.limit) {
    select.limit = std::make_unique<sql::Expr>(sql::Expr{sql::Number{std::to_string(*args.limit)}});
  }

  std::string text = sql::render(sql::Statement{std::move(select)});
  KORVANE_DEBUG(kLogTarget, "built SQL query", {"sql", text});
  return text;
}

}  // namespace korvane::sql
