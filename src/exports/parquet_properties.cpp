#include "exports/parquet_properties_internal.h"

#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/type.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/schema.h>

#include "exports/parquet_pools_internal.h"

namespace korvane::exports {

// The library's text, and the system's where an I/O call failed.
ExportError parquet_error(const arrow::Status& status) {
  std::string text = status.message();
  if (status.detail()) text += ": " + status.detail()->ToString();
  return ExportError{ExportErrorKind::parquet, std::move(text)};
}

// A statistics value may be at most this long. The library cannot cut a
// value short; it leaves out a minimum or maximum that is longer, and a
// page without both leaves its column chunk without a column index.
constexpr size_t kMaxStatisticsValue = 64;

std::shared_ptr<parquet::WriterProperties> writer_properties(arrow::MemoryPool* pool) {
  // Bloom filters stay off: the builder enables them only per column, and
  // no column is named.
  return parquet::WriterProperties::Builder()
      .memory_pool(pool)
      ->compression(parquet::Compression::UNCOMPRESSED)
      ->max_row_group_length(kRowGroupRows)
      ->data_pagesize(1048576)
      ->dictionary_pagesize_limit(1048576)
      ->max_rows_per_page(20000)
      ->write_batch_size(1024)
      ->enable_dictionary()
      ->enable_statistics()
      ->max_statistics_size(kMaxStatisticsValue)
      ->enable_write_page_index()
      ->version(parquet::ParquetVersion::PARQUET_1_0)
      ->data_page_version(parquet::ParquetDataPageVersion::V1)
      ->disable_page_checksum()
      ->created_by(parquet::DEFAULT_CREATED_BY)
      ->build();
}

// How the work is shared out changes no byte of the file.
std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties(bool parallel) {
  parquet::ArrowWriterProperties::Builder builder;
  builder.store_schema();
  if (parallel) builder.set_use_threads(true)->set_executor(worker_executor());
  return builder.build();
}

// Only the Arrow schema, so that a reader gets the exact Arrow types back.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  return arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(serialized->ToString())});
}

arrow::Result<std::shared_ptr<parquet::schema::GroupNode>> parquet_root(
    const arrow::Schema& schema, const parquet::WriterProperties& properties,
    const parquet::ArrowWriterProperties& arrow_props) {
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(&schema, properties, arrow_props, &descriptor));
  // The Arrow writer names the root "schema"; ours is "arrow_schema".
  const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
  parquet::schema::NodeVector fields;
  for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
  return std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
}

// `held`: the library writes there, not to the file.
arrow::Result<OpenFile> open_file(int fd, const std::shared_ptr<arrow::Schema>& schema, bool parallel,
                                  const std::shared_ptr<arrow::io::OutputStream>& held) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  std::shared_ptr<arrow::MemoryPool> own_pool = parallel ? make_retaining_pool() : nullptr;
  arrow::MemoryPool* pool = parallel ? own_pool.get() : arrow::default_memory_pool();
  auto properties = writer_properties(pool);
  auto arrow_props = arrow_properties(parallel);
  ARROW_ASSIGN_OR_RAISE(auto root, parquet_root(*schema, *properties, *arrow_props));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  std::unique_ptr<parquet::ParquetFileWriter> file_writer;
  ARROW_RETURN_NOT_OK(caught([&] {
    std::shared_ptr<arrow::io::OutputStream> sink = file;
    if (held) sink = held;
    file_writer = parquet::ParquetFileWriter::Open(sink, root, properties, metadata);
  }));
  return OpenFile{std::move(own_pool), pool, std::move(arrow_props), std::move(file_writer), std::move(file), schema};
}

}  // namespace korvane::exports
