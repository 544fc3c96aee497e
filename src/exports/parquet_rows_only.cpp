/*
 * Writes a Parquet file that has rows but no columns. open_rows_only puts the leading magic into
 * the file and prepares schema, properties and metadata; from then on write only checks and
 * counts, and close turns the count into row groups and writes the footer behind the magic. A
 * writer dropped without close therefore leaves nothing but the four opening bytes.
 */
#include "exports/parquet_rows_only_internal.h"

#include <algorithm>
#include <cstdint>

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "exports/parquet_properties_internal.h"

namespace korvane::exports {

namespace {

// A result without columns. Its rows are only a count, which the library,
// counting a row group's rows by its column chunks, would write as 0; the
// footer is made here instead, with the row groups those rows fill and the
// library's own metadata otherwise.
class RowsOnlyWriter final : public ResultWriter {
 public:
  RowsOnlyWriter(std::shared_ptr<arrow::io::OutputStream> file, std::shared_ptr<arrow::Schema> schema,
                 std::shared_ptr<parquet::schema::GroupNode> root,
                 std::shared_ptr<parquet::WriterProperties> properties,
                 std::shared_ptr<const arrow::KeyValueMetadata> metadata)
      : file_(std::move(file)),
        schema_(std::move(schema)),
        properties_(std::move(properties)),
        metadata_(std::move(metadata)) {
    descriptor_.Init(std::move(root));
  }

  ~RowsOnlyWriter() override {
    // Dropped after a failure: no footer, as for the other writers.
    if (!closed_) (void)file_->Close();
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    // The false leaves key-value metadata out of the comparison. A refused batch adds nothing to
    // the count.
    if (!batch.schema()->Equals(*schema_, false)) {
      return err(parquet_error(arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                                      " does not match the file's schema ", schema_->ToString())));
    }
    rows_ += batch.num_rows();
    return {};
  }

  Status<ExportError> close() override {
    auto s = caught([&] {
      auto builder = parquet::FileMetaDataBuilder::Make(&descriptor_, properties_);
      int16_t ordinal = 0;
      // Full groups come first and the rest goes into the last: 2500000 rows give groups of
      // 1048576, 1048576 and 402848. With no rows the loop adds no group, and the footer is still
      // written.
      for (int64_t left = rows_; left > 0; left -= kRowGroupRows) {
        auto* group = builder->AppendRowGroup();
        group->set_num_rows(std::min(left, kRowGroupRows));
        // No column chunk was written, hence 0 bytes; the ordinal is the group's place in the
        // file, from 0.
        group->Finish(0, ordinal++);
      }
      auto footer = builder->Finish(metadata_);
      // Puts the footer's length and the closing magic after it as well.
      parquet::WriteFileMetaData(*footer, file_.get());
    });
    if (!s.ok()) return err(parquet_error(s));
    if (auto closed = file_->Close(); !closed.ok()) return err(parquet_error(closed));
    // Set only once footer and close have both succeeded; until then the destructor still closes
    // the file.
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<arrow::Schema> schema_;
  parquet::SchemaDescriptor descriptor_;
  std::shared_ptr<parquet::WriterProperties> properties_;
  std::shared_ptr<const arrow::KeyValueMetadata> metadata_;
  int64_t rows_ = 0;
  bool closed_ = false;
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> open_rows_only(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  ARROW_ASSIGN_OR_RAISE(auto file, arrow::io::FileOutputStream::Open(fd));
  auto properties = writer_properties(arrow::default_memory_pool());
  ARROW_ASSIGN_OR_RAISE(auto root, parquet_root(*schema, *properties, *arrow_properties(false)));
  ARROW_ASSIGN_OR_RAISE(auto metadata, schema_metadata(*schema));
  // parquet::ParquetFileWriter would write this magic when opened, but none is opened here.
  ARROW_RETURN_NOT_OK(file->Write("PAR1", 4));
  return std::unique_ptr<ResultWriter>(std::make_unique<RowsOnlyWriter>(std::move(file), schema, std::move(root),
                                                                        std::move(properties), std::move(metadata)));
}

}  // namespace korvane::exports
