#include "exports/csv_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "exports/format_queue.h"
#include "exports/value_text.h"

namespace korvane::exports {

namespace {

constexpr std::size_t kBufferSize = 8192;

ExportError csv_error(std::string detail) { return ExportError{ExportErrorKind::csv, std::move(detail)}; }

// What the workers read of one batch; the batch's columns are kept alive by
// the formatters.
struct BatchPlan {
  std::vector<std::unique_ptr<ColumnText>> columns;
};

// The records of rows [begin, end) of the batch, up to the first value
// without a text.
void format_records(const BatchPlan& plan, int64_t begin, int64_t end, Piece& piece) {
  const std::size_t columns = plan.columns.size();
  auto [cells, rows, failed_column] = format_cells(plan.columns, begin, end);
  // A separator after every field, the last one being the line feed; a
  // record of no bytes at all gets "" so that its line is not empty.
  std::size_t size = rows * std::max<std::size_t>(columns, 1);
  for (std::size_t c = 0; c < columns; ++c) size += rows == 0 ? 0 : cells[c].ends[rows - 1];
  const bool lone_field = columns <= 1;
  if (lone_field) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (columns == 0 || cells[0].length_of(r) == 0) size += 2;
    }
  }
  std::string& out = piece.bytes;
  out.resize(size);
  char* p = out.data();
  for (std::size_t r = 0; r < rows; ++r) {
    char* record = p;
    for (std::size_t c = 0; c < columns; ++c) {
      const CellTexts& t = cells[c];
      if (c > 0) *p++ = ',';
      std::size_t from = t.begin_of(r), length = t.ends[r] - from;
      std::memcpy(p, t.bytes.data() + from, length);
      p += length;
    }
    if (lone_field && p == record) {
      *p++ = '"';
      *p++ = '"';
    }
    *p++ = '\n';
  }
  if (failed_column) {
    piece.error = csv_error(fmt::format("Error processing row {}, col {}: {}", begin + static_cast<int64_t>(rows) + 1,
                                        *failed_column + 1, cells[*failed_column].failure));
  }
  release_large_cell_texts(cells);
}

std::string header_record(const arrow::Schema& schema) {
  std::string out;
  for (int c = 0; c < schema.num_fields(); ++c) {
    if (c > 0) out += ',';
    append_csv_field(out, schema.field(c)->name());
  }
  if (out.empty()) out = "\"\"";
  out += '\n';
  return out;
}

class CsvWriter final : public ResultWriter {
 public:
  CsvWriter(FileSink sink, bool parallel)
      : sink_(std::move(sink)), queue_(parallel, [this](Piece& piece, bool ends) { return consume(piece, ends); }) {}

  // A failed export keeps every record that was complete when it failed.
  ~CsvWriter() override { (void)queue_.drain(); }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    const int columns = batch.num_columns();
    const int64_t rows = batch.num_rows();
    if (first_batch_) {
      first_batch_ = false;
      header_fields_ = columns;
      first_schema_ = batch.schema();
      KORVANE_CHECK(queue_.push_done(Piece{header_record(*batch.schema()), std::nullopt}, false));
    }
    auto plan = std::make_shared<BatchPlan>();
    plan->columns.reserve(static_cast<std::size_t>(columns));
    // Every column is judged before any row is written.
    for (int c = 0; c < columns; ++c) {
      const auto& type = batch.column(c)->type();
      if (is_nested_type(*type))
        return queue_.refuse(csv_error(fmt::format("Nested type {} is not supported in CSV", type->ToString())));
      auto text = make_column_text(batch.column(c), TextDialect::csv);
      if (!text) return queue_.refuse(csv_error(fmt::format("Unsupported type {} in CSV", type->ToString())));
      plan->columns.push_back(std::move(text));
    }
    if (rows > 0 && columns != header_fields_) {
      return queue_.refuse(csv_error(
          fmt::format("Encountered unequal lengths between records on CSV file. Expected {} records, found {} records",
                      header_fields_, columns)));
    }
    // Rows of another schema would land under the first batch's header.
    if (rows > 0) {
      if (auto change = schema_change(*first_schema_, *batch.schema()))
        return queue_.refuse(csv_error(std::move(*change)));
    }
    if (rows == 0) return queue_.push_done(Piece{}, true);
    return queue_.push_rows(
        rows, [plan](int64_t begin, int64_t end, Piece& piece) { format_records(*plan, begin, end, piece); });
  }

  Status<ExportError> close() override {
    KORVANE_CHECK(queue_.drain());
    return sink_.close();
  }

  Status<ExportError> drain() override { return queue_.drain(); }

 private:
  // The bytes of a batch go to the file in whole 8192-byte blocks as they
  // fill, the rest at the end of the batch; a failure while a block fills
  // is of the CSV kind, one at the end of the input/output kind.
  Status<ExportError> consume(Piece& piece, bool ends_batch) {
    std::string_view data = piece.bytes;
    std::size_t available = carry_.size() + data.size();
    std::size_t full = available - available % kBufferSize;
    if (full > 0) {
      std::size_t taken = full - carry_.size();
      auto written = sink_.write_all(carry_, data.substr(0, taken));
      carry_.clear();
      if (!written.ok()) return err(csv_error(system_error_text(written.error())));
      data.remove_prefix(taken);
    }
    carry_.append(data);
    if (piece.error) {
      // The complete records before the failure stay in the file.
      (void)sink_.write_all(carry_);
      carry_.clear();
      return err(std::move(*piece.error));
    }
    if (ends_batch && !carry_.empty()) {
      auto written = sink_.write_all(carry_);
      carry_.clear();
      if (!written.ok()) return err(io_error(written.error()));
    }
    return {};
  }

  FileSink sink_;
  std::string carry_;  // less than a block of the current batch
  bool first_batch_ = true;
  int header_fields_ = 0;
  std::shared_ptr<arrow::Schema> first_schema_;
  FormatQueue queue_;  // last: dropped before what its pieces are written to
};

}  // namespace

std::unique_ptr<ResultWriter> make_csv_writer(FileSink sink, bool parallel) {
  return std::make_unique<CsvWriter>(std::move(sink), parallel);
}

}  // namespace korvane::exports
