#include "exports/json_writer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "core/json/writer.h"
#include "exports/format_queue.h"
#include "exports/value_text.h"

namespace korvane::exports {

namespace {

using TextResult = Result<std::unique_ptr<ColumnText>, std::string>;  // the error: the type JSON cannot hold

TextResult json_text(const std::shared_ptr<arrow::Array>& array);

std::string member_key(const std::string& name) {
  std::string key;
  json::write_json_string(key, name);
  key += ':';
  return key;
}

// An object of members, one per column or struct field, from their texts at
// `row`; an empty text (a null) leaves its member out.
void append_object(const std::vector<std::string>& keys, const std::vector<CellTexts>& members, std::size_t row,
                   std::string& out) {
  out += '{';
  bool first = true;
  for (std::size_t m = 0; m < keys.size(); ++m) {
    const CellTexts& t = members[m];
    std::size_t from = t.begin_of(row), length = t.ends[row] - from;
    if (length == 0) continue;
    if (!first) out += ',';
    first = false;
    out += keys[m];
    out.append(t.bytes, from, length);
  }
  out += '}';
}

// The values without a text among some cells, in ascending order: the cell
// (left empty) and why.
using Failures = std::vector<std::pair<std::size_t, std::string>>;

// Rows [begin, end) of `column` appended to `out` cell by cell, on past a
// value without a text: a nested value fails only where it is not null, and
// the members under a null row are formatted all the same.
void format_every_cell(const ColumnText& column, int64_t begin, int64_t end, CellTexts& out, Failures& failures) {
  for (int64_t from = begin; from < end;) {
    const std::size_t before = out.size();
    column.format(from, end, out);
    if (out.failed_at < 0) return;
    const auto failed = static_cast<std::size_t>(out.failed_at);
    failures.emplace_back(failed, std::move(out.failure));
    out.failed_at = -1;
    out.failure.clear();
    out.ends.push_back(out.bytes.size());
    from += static_cast<int64_t>(failed - before) + 1;
  }
}

// The first failure among cells [from, to), moving `next` past the ones
// before `to`; null when they all have a text.
const std::string* first_failure(Failures& failures, std::size_t& next, std::size_t from, std::size_t to) {
  while (next < failures.size() && failures[next].first < from) ++next;
  if (next < failures.size() && failures[next].first < to) return &failures[next].second;
  return nullptr;
}

void fail_cell(CellTexts& out, const std::string& failure) {
  out.failed_at = static_cast<int64_t>(out.size());
  out.failure = failure;
}

class StructText final : public ColumnText {
 public:
  StructText(std::shared_ptr<arrow::StructArray> array, std::vector<std::unique_ptr<ColumnText>> fields,
             std::vector<std::string> keys)
      : array_(std::move(array)), fields_(std::move(fields)), keys_(std::move(keys)) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    std::vector<CellTexts> members(fields_.size());
    std::vector<Failures> failures(fields_.size());
    std::vector<std::size_t> next(fields_.size(), 0);
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      format_every_cell(*fields_[f], begin, end, members[f], failures[f]);
    }
    for (int64_t i = begin; i < end; ++i) {
      if (array_->IsValid(i)) {
        const auto row = static_cast<std::size_t>(i - begin);
        for (std::size_t f = 0; f < fields_.size(); ++f) {
          if (const std::string* failure = first_failure(failures[f], next[f], row, row + 1)) {
            return fail_cell(out, *failure);
          }
        }
        append_object(keys_, members, row, out.bytes);
      }
      out.ends.push_back(out.bytes.size());
    }
  }

 private:
  std::shared_ptr<arrow::StructArray> array_;
  std::vector<std::unique_ptr<ColumnText>> fields_;
  std::vector<std::string> keys_;
};

template <class ListType>
class ListText final : public ColumnText {
 public:
  ListText(std::shared_ptr<ListType> array, std::unique_ptr<ColumnText> items)
      : array_(std::move(array)), items_(std::move(items)) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    // The items of the rows with a value, in row order; adjacent runs of
    // them are formatted in one go.
    CellTexts items;
    Failures failures;
    int64_t run_begin = 0, run_end = 0;
    for (int64_t i = begin; i < end; ++i) {
      if (array_->IsNull(i)) continue;
      int64_t from = array_->value_offset(i), length = array_->value_length(i);
      if (from != run_end) {
        if (run_end > run_begin) format_every_cell(*items_, run_begin, run_end, items, failures);
        run_begin = from;
      }
      run_end = from + length;
    }
    if (run_end > run_begin) format_every_cell(*items_, run_begin, run_end, items, failures);
    std::size_t k = 0, next = 0;
    for (int64_t i = begin; i < end; ++i) {
      if (array_->IsValid(i)) {
        const auto n = static_cast<std::size_t>(array_->value_length(i));
        if (const std::string* failure = first_failure(failures, next, k, k + n)) return fail_cell(out, *failure);
        out.bytes += '[';
        for (std::size_t j = 0; j < n; ++j, ++k) {
          if (j > 0) out.bytes += ',';
          if (items.length_of(k) == 0) out.bytes += "null";
          else out.bytes.append(items.bytes, items.begin_of(k), items.length_of(k));
        }
        out.bytes += ']';
      }
      out.ends.push_back(out.bytes.size());
    }
  }

 private:
  std::shared_ptr<ListType> array_;
  std::unique_ptr<ColumnText> items_;
};

TextResult struct_text(const std::shared_ptr<arrow::Array>& array) {
  auto a = std::static_pointer_cast<arrow::StructArray>(array);
  std::vector<std::unique_ptr<ColumnText>> fields;
  std::vector<std::string> keys;
  for (int i = 0; i < a->num_fields(); ++i) {
    KORVANE_TRY(auto field, json_text(a->field(i)));
    fields.push_back(std::move(field));
    keys.push_back(member_key(a->type()->field(i)->name()));
  }
  return std::unique_ptr<ColumnText>(std::make_unique<StructText>(std::move(a), std::move(fields), std::move(keys)));
}

template <class ListType>
TextResult list_text(const std::shared_ptr<arrow::Array>& array) {
  auto a = std::static_pointer_cast<ListType>(array);
  KORVANE_TRY(auto items, json_text(a->values()));
  return std::unique_ptr<ColumnText>(std::make_unique<ListText<ListType>>(std::move(a), std::move(items)));
}

TextResult json_text(const std::shared_ptr<arrow::Array>& array) {
  switch (array->type_id()) {
    case arrow::Type::STRUCT: return struct_text(array);
    case arrow::Type::LIST: return list_text<arrow::ListArray>(array);
    case arrow::Type::LARGE_LIST: return list_text<arrow::LargeListArray>(array);
    case arrow::Type::FIXED_SIZE_LIST: return list_text<arrow::FixedSizeListArray>(array);
    case arrow::Type::LIST_VIEW: return list_text<arrow::ListViewArray>(array);
    case arrow::Type::LARGE_LIST_VIEW: return list_text<arrow::LargeListViewArray>(array);
    case arrow::Type::EXTENSION: return json_text(std::static_pointer_cast<arrow::ExtensionArray>(array)->storage());
    default: {
      // A time stamp in an unknown zone would fail every value: refused whole.
      if (!zone_is_known(*array->type())) return err(array->type()->ToString());
      auto text = make_column_text(array, TextDialect::json);
      if (!text) return err(array->type()->ToString());
      return text;
    }
  }
}

struct BatchPlan {
  JsonLayout layout;
  std::vector<std::unique_ptr<ColumnText>> columns;
  std::vector<std::string> keys;
};

// The objects of rows [begin, end); `opens_file` when the first of them is
// the first row of the whole array.
void format_objects(const BatchPlan& plan, int64_t begin, int64_t end, bool opens_file, Piece& piece) {
  const std::size_t columns = plan.columns.size();
  auto [cells, rows, failed_column] = format_cells(plan.columns, begin, end);
  // The rows before a value without a text go out, then the export fails
  // with that value's failure, as CSV does.
  if (failed_column) piece.error = ExportError{ExportErrorKind::json, cells[*failed_column].failure};
  std::size_t size = rows * (columns + 3);
  for (std::size_t c = 0; c < columns; ++c) size += cells[c].bytes.size() + rows * plan.keys[c].size();
  std::string& out = piece.bytes;
  out.reserve(size);
  for (std::size_t r = 0; r < rows; ++r) {
    if (plan.layout == JsonLayout::array) out += r == 0 && opens_file ? '[' : ',';
    append_object(plan.keys, cells, r, out);
    if (plan.layout == JsonLayout::lines) out += '\n';
  }
  release_large_cell_texts(cells);
}

class JsonWriter final : public ResultWriter {
 public:
  JsonWriter(FileSink sink, JsonLayout layout, bool parallel)
      : sink_(std::move(sink)),
        layout_(layout),
        queue_(parallel, [this](Piece& piece, bool) { return consume(piece); }) {}

  ~JsonWriter() override { (void)queue_.drain(); }

  Status<ExportError> write(const arrow::RecordBatch& batch) override {
    if (!first_schema_) first_schema_ = batch.schema();
    if (batch.num_rows() == 0) return {};
    // Members named by another schema would not be the columns of the first rows.
    if (auto change = schema_change(*first_schema_, *batch.schema())) {
      return queue_.refuse(ExportError{ExportErrorKind::json, std::move(*change)});
    }
    // Every column is judged before any byte of the batch goes out.
    auto plan = std::make_shared<BatchPlan>();
    plan->layout = layout_;
    for (int c = 0; c < batch.num_columns(); ++c) {
      auto text = json_text(batch.column(c));
      if (!text.ok()) {
        return queue_.refuse(ExportError{ExportErrorKind::json,
                                         fmt::format("Unsupported data type for JSON encoding: {}", text.error())});
      }
      plan->columns.push_back(std::move(*text));
      plan->keys.push_back(member_key(batch.schema()->field(c)->name()));
    }
    const int64_t rows = batch.num_rows();
    const bool first_rows = rows_ == 0;
    KORVANE_CHECK(queue_.push_rows(rows, [plan, first_rows](int64_t begin, int64_t end, Piece& piece) {
      format_objects(*plan, begin, end, first_rows && begin == 0, piece);
    }));
    rows_ += static_cast<uint64_t>(rows);
    return {};
  }

  Status<ExportError> close() override {
    KORVANE_CHECK(queue_.drain());
    if (layout_ == JsonLayout::array) KORVANE_CHECK(put(rows_ == 0 ? "[]" : "]"));
    return sink_.close();
  }

  Status<ExportError> drain() override { return queue_.drain(); }

 private:
  Status<ExportError> consume(Piece& piece) {
    KORVANE_CHECK(put(piece.bytes));
    if (piece.error) return err(std::move(*piece.error));
    return {};
  }

  Status<ExportError> put(std::string_view bytes) {
    if (auto written = sink_.write_all(bytes); !written.ok()) {
      return err(io_error(written.error()));
    }
    return {};
  }

  FileSink sink_;
  JsonLayout layout_;
  uint64_t rows_ = 0;
  std::shared_ptr<arrow::Schema> first_schema_;
  FormatQueue queue_;  // last: dropped before what its pieces are written to
};

}  // namespace

std::unique_ptr<ResultWriter> make_json_writer(FileSink sink, JsonLayout layout, bool parallel) {
  return std::make_unique<JsonWriter>(std::move(sink), layout, parallel);
}

}  // namespace korvane::exports
