#include "exports/result_writer.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include "exports/csv_writer.h"
#include "exports/json_writer.h"
#include "exports/parquet_writer.h"

namespace korvane::exports {

namespace {

std::string column_text(const arrow::Field& field) { return field.name() + ": " + field.type()->ToString(); }

}  // namespace

std::optional<std::string> schema_change(const arrow::Schema& first, const arrow::Schema& batch) {
  if (batch.num_fields() != first.num_fields()) {
    return fmt::format("Batch schema does not match the first batch's: {} columns, expected {}", batch.num_fields(),
                       first.num_fields());
  }
  for (int c = 0; c < first.num_fields(); ++c) {
    const auto& was = *first.field(c);
    const auto& is = *batch.field(c);
    if (is.name() != was.name() || !is.type()->Equals(*was.type())) {
      return fmt::format("Batch schema does not match the first batch's: column {} is {}, expected {}", c + 1,
                         column_text(is), column_text(was));
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<ResultWriter>, ExportError> open_result_file(const std::string& path, ResultFileFormat format,
                                                                    const std::shared_ptr<arrow::Schema>& schema,
                                                                    WriterOptions options) {
  KORVANE_TRY(auto sink, FileSink::create(path));
  switch (format) {
    case ResultFileFormat::csv: return make_csv_writer(std::move(sink), options.parallel);
    case ResultFileFormat::json_array: return make_json_writer(std::move(sink), JsonLayout::array, options.parallel);
    case ResultFileFormat::json_lines: return make_json_writer(std::move(sink), JsonLayout::lines, options.parallel);
    case ResultFileFormat::parquet: return make_parquet_writer(std::move(sink), schema, options.parallel);
  }
  return err(ExportError{ExportErrorKind::io, "unknown result file format"});
}

}  // namespace korvane::exports
