// Result batches into an Apache Parquet file, one row group open at a time.
// Every writer property is set here, so that the file does not change with
// the library's defaults.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "core/result.h"
#include "exports/file_sink.h"
#include "exports/result_writer.h"

namespace korvane::exports {

// Converts `schema` to its Parquet form and puts the leading magic in the
// file; fails when a column type has no Parquet form. `parallel`: the column
// chunks are encoded on the runtime's workers, the file's bytes unchanged.
Result<std::unique_ptr<ResultWriter>, ExportError> make_parquet_writer(FileSink sink,
                                                                       const std::shared_ptr<arrow::Schema>& schema,
                                                                       bool parallel);

}  // namespace korvane::exports
