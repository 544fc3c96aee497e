/*
 * Chooses which of three writers makes a Parquet file, from the number of columns, their types and
 * whether workers may be used. make_parquet_writer settles the parallel flag first, since
 * open_writer's choice depends on it.
 */
#include "exports/parquet_writer.h"

#include <algorithm>

#include <arrow/type.h>

#include "core/runtime.h"
#include "exports/parquet_column_chains_internal.h"
#include "exports/parquet_properties_internal.h"
#include "exports/parquet_rows_only_internal.h"
#include "exports/parquet_serial_writer_internal.h"

namespace korvane::exports {

namespace {

arrow::Result<std::unique_ptr<ResultWriter>> open_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                         bool parallel) {
  // Has to come first: the writers below would otherwise get a schema without columns.
  if (schema->num_fields() == 0) return open_rows_only(fd, schema);
  // One column that is not flat sends the whole file to the serial writer, which still gets
  // parallel as true.
  if (parallel && std::ranges::all_of(schema->fields(), [](const auto& field) { return is_flat(*field->type()); })) {
    return open_chunk_writer(fd, schema);
  }
  return open_serial_writer(fd, schema, parallel);
}

}  // namespace

Result<std::unique_ptr<ResultWriter>, ExportError> make_parquet_writer(FileSink sink,
                                                                       const std::shared_ptr<arrow::Schema>& schema,
                                                                       bool parallel) {
  // A worker waiting for workers could wait for itself; a result without
  // columns has no chunk to share out.
  parallel = parallel && !runtime::is_driving_thread() && schema->num_fields() > 0;
  // The sink gives up its descriptor here, and the chosen writer works on the bare number.
  auto writer = open_writer(sink.release(), schema, parallel);
  if (!writer.ok()) return err(parquet_error(writer.status()));
  return std::move(writer).MoveValueUnsafe();
}

}  // namespace korvane::exports
