// The texts of the values of flat Arrow columns, shared by the CSV and JSON
// writers. The table of texts is at the top of value_text.cpp, its temporal
// rows at the top of temporal_text.cpp.
//
// A column is formatted a range of rows at a time into one buffer of cell
// texts: the formatter is chosen once per column and batch, and the loop over
// the cells runs inside it, typed, so that no cell goes through a type-erased
// call or a temporary string.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

namespace korvane::exports {

// The texts of a run of cells, one after another.
struct CellTexts {
  std::string bytes;
  std::vector<std::size_t> ends;  // cell i spans [ends[i-1], ends[i]) of bytes
  // The first cell whose value has no text and why; the cells before it are
  // all there, none after it. -1 while every value had a text.
  int64_t failed_at = -1;
  std::string failure;

  std::size_t size() const { return ends.size(); }
  std::size_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  std::size_t length_of(std::size_t i) const { return ends[i] - begin_of(i); }
  void clear() {
    bytes.clear();
    ends.clear();
    failed_at = -1;
    failure.clear();
  }
};

// The calling thread's cell buffers, at least `columns` of them, kept from
// one piece of work to the next so that their memory is reused.
std::vector<CellTexts>& reused_cell_texts(std::size_t columns);
// Gives back the memory of buffers that one exceptional piece made large.
void release_large_cell_texts(std::vector<CellTexts>& cells);

// CSV: a null is the empty text and a text holding the delimiter, a quote
// or a line break is quoted. JSON: each value as a JSON value (strings
// escaped, non-finite floats as null) and a null as the empty text, which no
// JSON value is.
enum class TextDialect { csv, json };

// Appends a CSV field, quoted (quotes doubled) when it holds the delimiter,
// a quote or a line break.
void append_csv_field(std::string& out, std::string_view field);

// The formatter of one column of one batch. It only reads the column, so
// ranges of it may be formatted on several threads at once.
class ColumnText {
 public:
  virtual ~ColumnText() = default;
  // Appends the texts of rows [begin, end) to `out`; stops at the first
  // value that has no text.
  virtual void format(int64_t begin, int64_t end, CellTexts& out) const = 0;
};

// Rows [begin, end) of every column formatted into the calling thread's
// reused buffers, cut where the first value without a text stands: `rows`
// rows have a text in every column, and `failed_column` is the first
// column without one in the row after them. Give the buffers back with
// release_large_cell_texts once the rows are written.
struct FormattedCells {
  std::vector<CellTexts>& cells;
  std::size_t rows;
  std::optional<std::size_t> failed_column;
};
FormattedCells format_cells(const std::vector<std::unique_ptr<ColumnText>>& columns, int64_t begin, int64_t end);

// Whether a column of `type` holds nested values: lists of every kind,
// structs, unions and maps, also under a dictionary, run ends or an extension.
bool is_nested_type(const arrow::DataType& type);

// False for a time stamp whose zone is neither an offset nor in the system's
// database (its values have no text); true for every other type.
bool zone_is_known(const arrow::DataType& type);

// The formatter of a flat column; null for a nested type.
std::unique_ptr<ColumnText> make_column_text(const std::shared_ptr<arrow::Array>& array, TextDialect dialect);

}  // namespace korvane::exports
