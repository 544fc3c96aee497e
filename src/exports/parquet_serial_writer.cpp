#include "exports/parquet_serial_writer_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>

#include "core/thread_exit.h"
#include "exports/parquet_dictionaries_internal.h"
#include "exports/parquet_pools_internal.h"
#include "exports/parquet_properties_internal.h"

namespace korvane::exports {

namespace {

// Serial: batches are kept until they make a whole row group, which is then
// written column by column; the library encodes a column chunk in one go
// much faster than it interleaves many small batches. Parallel, with a
// column that has parts of its own (a struct, a list): each batch is encoded
// as it comes, its column chunks side by side, into the open row group,
// which the library keeps in memory until it is full; the batch is then
// released. Either way memory stays at one row group, and the two write the
// same bytes: each column gets the same runs of values in the same order.
class ParquetWriter final : public ResultWriter {
 public:
  // `writer` takes `schema` with its dictionaries as their values.
  ParquetWriter(std::shared_ptr<arrow::MemoryPool> pool, arrow::MemoryPool* pool_in_use,
                std::unique_ptr<parquet::arrow::FileWriter> writer, std::shared_ptr<arrow::io::OutputStream> file,
                std::shared_ptr<arrow::Schema> schema, bool parallel)
      : pool_(std::move(pool)),
        pool_in_use_(pool_in_use),
        writer_(std::move(writer)),
        file_(std::move(file)),
        schema_(std::move(schema)),
        parallel_(parallel),
        has_dictionary_(schema_has_dictionary(*schema_)) {}

  ~ParquetWriter() override {
    if (closed_) return;
    // Dropped after a failure: the file keeps the row groups written so
    // far and gets no footer, so that no reader takes it for a whole result.
    (void)file_->Close();
    attempt_in_destructor([&] { writer_.reset(); });
  }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    auto taken = taken_batch(batch, *schema_, has_dictionary_ ? writer_->schema() : nullptr, pool_in_use_);
    if (!taken.ok()) return err(parquet_error(taken.status()));
    if (batch.num_rows() == 0) return {};
    if (parallel_) {
      if (auto s = writer_->WriteRecordBatch(**taken); !s.ok()) return err(parquet_error(s));
      return {};
    }
    int64_t offset = 0;
    while (offset < batch.num_rows()) {
      int64_t take = std::min(batch.num_rows() - offset, kRowGroupRows - pending_rows_);
      pending_.push_back((*taken)->Slice(offset, take));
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

  OwnPool pool_;  // outlives everything the writer allocated
  arrow::MemoryPool* pool_in_use_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  std::shared_ptr<arrow::io::OutputStream> file_;
  std::shared_ptr<arrow::Schema> schema_;
  const bool parallel_;
  const bool has_dictionary_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  int64_t pending_rows_ = 0;
  bool closed_ = false;
};

}  // namespace

arrow::Result<std::unique_ptr<ResultWriter>> open_serial_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                                bool parallel) {
  ARROW_ASSIGN_OR_RAISE(auto open, open_file(fd, schema, parallel, nullptr));
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(open.pool_in_use, std::move(open.writer), values_schema(schema),
                                                       open.arrow_properties, &writer));
  return std::unique_ptr<ResultWriter>(std::make_unique<ParquetWriter>(
      std::move(open.pool), open.pool_in_use, std::move(writer), std::move(open.file), schema, parallel));
}

}  // namespace korvane::exports
