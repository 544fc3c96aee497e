/*
 * Creates an export's file, puts the writer for its format over it and moves a query's batches
 * from the result stream into that writer. The loop in write_result_file ends with the stream or
 * at the first failure, and only a stream that ended well leads to close.
 */
#include "exports/result_file.h"

#include "exports/csv_writer.h"
#include "exports/file_sink.h"
#include "exports/json_writer.h"
#include "exports/parquet_writer.h"

namespace korvane::exports {

Result<std::unique_ptr<ResultWriter>, ExportError> open_result_file(const std::string& path, ResultFileFormat format,
                                                                    const std::shared_ptr<arrow::Schema>& schema,
                                                                    WriterOptions options) {
  KORVANE_TRY(auto sink, FileSink::create(path));
  // Only the Parquet writer is given the schema up front.
  switch (format) {
    case ResultFileFormat::csv: return make_csv_writer(std::move(sink), options.parallel);
    case ResultFileFormat::json_array: return make_json_writer(std::move(sink), JsonLayout::array, options.parallel);
    case ResultFileFormat::json_lines: return make_json_writer(std::move(sink), JsonLayout::lines, options.parallel);
    case ResultFileFormat::parquet: return make_parquet_writer(std::move(sink), schema, options.parallel);
  }
  // Reached only by a value that is none of the enumerators.
  return err(ExportError{ExportErrorKind::io, "unknown result file format"});
}

Status<ExportFailure> write_result_file(const std::string& path, ResultFileFormat format, ipc::QueryResult& result) {
  // No options are passed, so the default applies and the writer may use the workers.
  auto writer = open_result_file(path, format, result.schema);
  if (!writer.ok()) return err(ExportFailure{std::move(writer).error()});
  for (;;) {
    ipc::ResultItem item = result.stream.next();
    if (!item.ok()) {
      // A batch handed over before the stream failed may have failed itself.
      if (auto drained = (*writer)->drain(); !drained.ok()) return err(ExportFailure{std::move(drained).error()});
      return err(ExportFailure{std::move(item).error()});
    }
    // An item that is ok but empty marks the end of the stream.
    if (!*item) break;
    auto written = (*writer)->write(**item);
    if (!written.ok()) return err(ExportFailure{std::move(written).error()});
  }
  // Can still report an error of an earlier batch, so its result decides whether the file is
  // complete.
  auto closed = (*writer)->close();
  if (!closed.ok()) return err(ExportFailure{std::move(closed).error()});
  return {};
}

}  // namespace korvane::exports
