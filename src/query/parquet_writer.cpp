#include "query/parquet_writer.h"

#include <algorithm>
#include <vector>

#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "core/thread_exit.h"

namespace korvane::query {

namespace {

constexpr int64_t kRowGroupRows = 1048576;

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

std::shared_ptr<parquet::WriterProperties> writer_properties() {
  // Bloom filters stay off: the builder enables them only per column, and
  // no column is named.
  return parquet::WriterProperties::Builder()
      .compression(parquet::Compression::UNCOMPRESSED)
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

std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties() {
  return parquet::ArrowWriterProperties::Builder().store_schema()->build();
}

// Only the Arrow schema, so that a reader gets the exact Arrow types back.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> schema_metadata(const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  return arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(serialized->ToString())});
}

// Batches are kept until they make a whole row group, which is then written
// column by column: the library encodes a column chunk in one go much faster
// than it interleaves many small batches. Memory stays at one row group.
class ParquetWriter final : public ResultWriter {
 public:
  ParquetWriter(std::unique_ptr<parquet::arrow::FileWriter> writer, std::shared_ptr<arrow::io::OutputStream> file)
      : writer_(std::move(writer)), file_(std::move(file)) {}

  KORVANE_CATCHES_FORCED_UNWIND ~ParquetWriter() override {
    if (closed_) return;
    // Dropped after a failure: the file keeps the row groups written so
    // far and gets no footer, so that no reader takes it for a whole result.
    (void)file_->Close();
    try {
      writer_.reset();
    } catch (const abi::__forced_unwind&) {
      park_exiting_thread();  // a destructor: nowhere to rethrow it to
    } catch (...) {}
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    if (!batch.schema()->Equals(*writer_->schema(), false)) {
      return err(
          parquet_error(arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                               " does not match the file's schema ", writer_->schema()->ToString())));
    }
    int64_t offset = 0;
    while (offset < batch.num_rows()) {
      int64_t take = std::min(batch.num_rows() - offset, kRowGroupRows - pending_rows_);
      pending_.push_back(
          arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns())->Slice(offset, take));
      pending_rows_ += take;
      offset += take;
      if (pending_rows_ == kRowGroupRows) KORVANE_CHECK(write_row_group());
    }
    return {};
  }

  // Closed only once the footer is in the file: after a failure here the
  // destructor still keeps the footer out, whichever step failed.
  Status<ExportError> close() override {
    if (pending_rows_ > 0) KORVANE_CHECK(write_row_group());
    if (auto s = writer_->Close(); !s.ok()) return err(parquet_error(s));
    closed_ = true;
    return {};
  }

 private:
  Status<ExportError> write_row_group() {
    auto table = arrow::Table::FromRecordBatches(writer_->schema(), pending_);
    pending_.clear();
    pending_rows_ = 0;
    if (!table.ok()) return err(parquet_error(table.status()));
    // Column by column, not through WriteTable: after a failed row group
    // that closes the file, footer and all.
    if (auto s = writer_->NewRowGroup(); !s.ok()) return err(parquet_error(s));
    for (const auto& column : (*table)->columns()) {
      if (auto s = writer_->WriteColumnChunk(column); !s.ok()) return err(parquet_error(s));
    }
    return {};
  }

  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  int64_t pending_rows_ = 0;
  bool closed_ = false;
};

struct OpenWriter {
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  std::shared_ptr<arrow::io::OutputStream> file;
};

arrow::Result<OpenWriter> open_writer(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  auto properties = writer_properties();
  auto arrow_props = arrow_properties();
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(schema.get(), *properties, *arrow_props, &descriptor));
  // The Arrow writer names the root "schema"; ours is "arrow_schema".
  const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
  parquet::schema::NodeVector fields;
  for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
  auto root = std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  std::unique_ptr<parquet::ParquetFileWriter> file_writer;
  try {
    file_writer = parquet::ParquetFileWriter::Open(file, root, properties, metadata);
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  }
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(arrow::default_memory_pool(), std::move(file_writer), schema,
                                                       arrow_props, &writer));
  return OpenWriter{std::move(writer), std::move(file)};
}

}  // namespace

Result<std::unique_ptr<ResultWriter>, ExportError> make_parquet_writer(FileSink sink,
                                                                       const std::shared_ptr<arrow::Schema>& schema) {
  auto writer = open_writer(sink.release(), schema);
  if (!writer.ok()) return err(parquet_error(writer.status()));
  return std::unique_ptr<ResultWriter>(
      std::make_unique<ParquetWriter>(std::move(writer->writer), std::move(writer->file)));
}

}  // namespace korvane::query
