// The export's Parquet file settings and its schema, the library's file
// writer opened with them, and a library failure as an export error.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include <arrow/io/interfaces.h>
#include <arrow/memory_pool.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "exports/export_error.h"

namespace korvane::exports {

constexpr int64_t kRowGroupRows = 1048576;

// The library's text, and the system's where an I/O call failed.
ExportError parquet_error(const arrow::Status& status);

std::shared_ptr<parquet::WriterProperties> writer_properties(arrow::MemoryPool* pool);

// `parallel`: encoded on the runtime's workers.
std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties(bool parallel);

// The file's key-value metadata.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(const arrow::Schema& schema);

// The file's Parquet schema, its root named as ours is.
arrow::Result<std::shared_ptr<parquet::schema::GroupNode>> parquet_root(
    const arrow::Schema& schema, const parquet::WriterProperties& properties,
    const parquet::ArrowWriterProperties& arrow_props);

// A parquet::ParquetFileWriter call's failure as a status: the library
// throws from its lower layers.
template <typename Call>
arrow::Status caught(Call&& call) {
  try {
    call();
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  } catch (const std::bad_alloc&) {
    return arrow::Status::OutOfMemory("out of memory");
  }
  return arrow::Status::OK();
}

struct OpenFile {
  std::shared_ptr<arrow::MemoryPool> pool;  // the writer's own, or null
  arrow::MemoryPool* pool_in_use;
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties;
  std::unique_ptr<parquet::ParquetFileWriter> writer;
  std::shared_ptr<arrow::io::OutputStream> file;
  std::shared_ptr<arrow::Schema> schema;
};

// `held`: the library writes there, not to the file.
arrow::Result<OpenFile> open_file(int fd, const std::shared_ptr<arrow::Schema>& schema, bool parallel,
                                  const std::shared_ptr<arrow::io::OutputStream>& held);

}  // namespace korvane::exports
