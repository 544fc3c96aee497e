// The result file of an export: the file created and the writer of its
// format over it. It stands above the writers, which know only the
// interface they share (exports/result_writer.h).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <arrow/type_fwd.h>

#include "core/result.h"
#include "exports/export_error.h"
#include "exports/result_file_format.h"
#include "exports/result_writer.h"
#include "ipc/result_stream.h"

namespace korvane::exports {

struct WriterOptions {
  // CSV and JSON rows are formatted, and Parquet column chunks encoded, on
  // the runtime's workers while the file is written in order; false keeps
  // all of it on the calling thread.
  bool parallel = true;
};

// Creates the file at `path` and the writer of `format` over it.
Result<std::unique_ptr<ResultWriter>, ExportError> open_result_file(const std::string& path, ResultFileFormat format,
                                                                    const std::shared_ptr<arrow::Schema>& schema,
                                                                    WriterOptions options = {});

// Why a result file is not complete: its writer's failure, or the result
// stream's.
using ExportFailure = std::variant<ExportError, ipc::ResultError>;

// Writes every batch of `result` into a new file at `path`. Runs without the
// interpreter lock. A failure leaves the file with what reached it; the
// writer is dropped, not closed, so nothing is added after.
Status<ExportFailure> write_result_file(const std::string& path, ResultFileFormat format, ipc::QueryResult& result);

}  // namespace korvane::exports
