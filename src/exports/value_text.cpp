/*
 * Turns the columns of an Arrow batch into one text per cell, in CSV or JSON form.
 * make_column_text fixes the dialect once, then column_text picks a formatter from the array's
 * type id, recursing where a column merely stands for other values. format_cells runs those
 * formatters over one row range into the calling thread's buffers and cuts the result at the
 * earliest row that lacks a text. The buffers stay with the thread, so the rows have to be written
 * before that thread formats again or releases them. is_nested_type and zone_is_known look at the
 * type alone, so they can be asked before there is an array.
 */
#include "exports/value_text.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>
#include <arrow/util/float16.h>
#include <arrow/util/ree_util.h>

#include "exports/value_text_internal.h"

// The texts, one row per type (JSON writes the same text, as a string where
// the last column says so):
//
// | type                             | text                                                 | JSON    |
// |----------------------------------|------------------------------------------------------|---------|
// | boolean                          | true, false                                          | literal |
// | int8 to int64, uint8 to uint64   | decimal digits, -12                                  | literal |
// | float16, float32, float64        | shortest text that reads back to the same value;     | number, |
// |                                  | integral values keep ".0"; NaN, inf, -inf            | or null |
// | decimal32 to decimal256          | digits at the column's scale: 12.30, -0.05           | string  |
// | string, large string, view       | the text itself                                      | string  |
// | binary kinds                     | lowercase hex, two digits a byte                     | string  |
// | dates, times, time stamps,       | at the top of temporal_text.cpp                      | string  |
// | durations and intervals          |                                                      |         |
// | null                             | always null                                          |         |
// | dictionary, run-end encoded      | the text of the value it stands for                  |         |
// | extension                        | the text of its storage                              |         |

namespace korvane::exports {

namespace {

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes are read as unsigned so that the shift yields 0 to 15; a negative char would index
  // before kHex. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

template <TextDialect D, class ArrayType>
std::unique_ptr<ColumnText> integers(const std::shared_ptr<arrow::Array>& array) {
  // The lambda sees only valid cells: Flat tests for nulls first and leaves their text empty.
  return flat<D, Form::literal, ArrayType>(
      array, [](const ArrayType& a, int64_t i, std::string& out) { append_integer(out, a.Value(i)); });
}

template <TextDialect D, class ArrayType>
std::unique_ptr<ColumnText> floats(const std::shared_ptr<arrow::Array>& array) {
  // This lambda returns the value instead of appending it, because Flat must see the number to
  // write null for a non-finite one in JSON.
  return flat<D, Form::floating, ArrayType>(array, [](const ArrayType& a, int64_t i) {
    // A half float array hands out raw 16-bit patterns. 0x3C00 has to become 1.0 here, or it would
    // be written as the integer 15360. Widening to float is exact.
    if constexpr (std::is_same_v<ArrayType, arrow::HalfFloatArray>) {
      return arrow::util::Float16::FromBits(a.Value(i)).ToFloat();
    } else {
      return a.Value(i);
    }
  });
}

template <TextDialect D, class ArrayType>
std::unique_ptr<ColumnText> strings(const std::shared_ptr<arrow::Array>& array) {
  // The 0 only fills the writer's place: for Form::text, Flat reads the view itself and never
  // calls the writer.
  return flat<D, Form::text, ArrayType>(array, 0);
}

template <TextDialect D, class ArrayType>
std::unique_ptr<ColumnText> binaries(const std::shared_ptr<arrow::Array>& array) {
  // Hex digits need neither CSV quoting nor JSON escaping, so the cheaper quoted form is enough.
  return flat<D, Form::quoted, ArrayType>(array, [](const ArrayType& a, int64_t i, std::string& out) {
    auto v = a.GetView(i);
    append_hex(out, std::string_view(v.data(), v.size()));
  });
}

template <TextDialect D, class Decimal>
std::unique_ptr<ColumnText> decimals(const std::shared_ptr<arrow::Array>& array) {
  // The scale belongs to the type, so it is read once and captured. An unscaled 1230 at scale 2
  // becomes "12.30".
  int32_t scale = static_cast<const arrow::DecimalType&>(*array->type()).scale();
  return flat<D, Form::quoted, arrow::FixedSizeBinaryArray>(
      array, [scale](const arrow::FixedSizeBinaryArray& a, int64_t i, std::string& out) {
        const uint8_t* bytes = a.GetValue(i);
        if constexpr (std::is_same_v<Decimal, arrow::Decimal32>) {
          int32_t v;
          // The value is copied out because a byte pointer promises no alignment for a wider
          // integer.
          std::memcpy(&v, bytes, sizeof v);
          out += arrow::Decimal32(v).ToString(scale);
        } else if constexpr (std::is_same_v<Decimal, arrow::Decimal64>) {
          int64_t v;
          std::memcpy(&v, bytes, sizeof v);
          out += arrow::Decimal64(v).ToString(scale);
        } else {
          out += Decimal(bytes).ToString(scale);
        }
      });
}

// Writes a column of nulls by repeating the current end of the bytes once per row, which makes
// each cell empty. The end is taken from the buffer and not assumed to be 0, since format appends
// to whatever is already there.
class NullText final : public ColumnText {
 public:
  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    out.ends.insert(out.ends.end(), static_cast<std::size_t>(end - begin), out.bytes.size());
  }
};

// The values that a dictionary or run ends stand for are formatted once, the
// first time a range needs them; each row then copies its value's text.
class Represented : public ColumnText {
 protected:
  explicit Represented(std::unique_ptr<ColumnText> values, std::shared_ptr<arrow::Array> value_array)
      : values_(std::move(values)), value_array_(std::move(value_array)) {}

  // A formatter stops at the first value without a text; the values after
  // it are formatted on from there, so that each fails or not on its own.
  const CellTexts& texts() const {
    // Several threads may format ranges of the same column at once. One of them fills the cache
    // while the others wait, and afterwards it is only read, so the rows need no lock.
    std::call_once(once_, [this] {
      const int64_t n = value_array_->length();
      // Cell numbers in texts_ must equal value numbers, as copy looks values up by index. With
      // five values of which number 2 has no text, the first pass leaves cells 0 and 1, an empty
      // cell is added for 2, and the next pass starts at 3 and appends cells 3 and 4.
      for (int64_t from = 0; from < n;) {
        values_->format(from, n, texts_);
        if (texts_.failed_at < 0) break;
        const int64_t failed = texts_.failed_at;
        failures_.emplace(failed, std::move(texts_.failure));
        // Reset before the next pass, or the loop would take the old failure for a new one.
        texts_.failed_at = -1;
        texts_.failure.clear();
        // Holds the place of the failed value; without it each later text would sit one index too
        // low.
        texts_.ends.push_back(texts_.bytes.size());
        from = failed + 1;
      }
    });
    return texts_;
  }

  // False when the value has no text: the failure goes to `out`.
  bool copy(int64_t value, CellTexts& out) const {
    const CellTexts& t = texts();
    if (!failures_.empty()) {
      if (auto failed = failures_.find(value); failed != failures_.end()) {
        // The failure is numbered by its cell in `out`, not by the value's index, and no end is
        // pushed for it, so size() stays the count of good cells.
        out.failed_at = static_cast<int64_t>(out.size());
        out.failure = failed->second;
        return false;
      }
    }
    auto v = static_cast<std::size_t>(value);
    // The cached text is already quoted or escaped for the dialect, so its bytes are copied as
    // they are. A null among the values has an empty text, which makes the row a null too.
    out.bytes.append(t.bytes, t.begin_of(v), t.length_of(v));
    out.ends.push_back(out.bytes.size());
    return true;
  }

 private:
  std::unique_ptr<ColumnText> values_;
  std::shared_ptr<arrow::Array> value_array_;
  // Mutable because format is const and yet fills the cache on first use. texts_ and failures_ are
  // changed only inside the call_once.
  mutable std::once_flag once_;
  mutable CellTexts texts_;
  mutable std::map<int64_t, std::string> failures_;  // values without a text, and why
};

class DictionaryText final : public Represented {
 public:
  // The base is initialised before dict_, so it reads the dictionary before the pointer is moved
  // away.
  DictionaryText(std::shared_ptr<arrow::DictionaryArray> dict, std::unique_ptr<ColumnText> values)
      : Represented(std::move(values), dict->dictionary()), dict_(std::move(dict)) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    for (int64_t i = begin; i < end; ++i) {
      // A null row has no meaningful index, so it must be caught before GetValueIndex.
      if (dict_->IsNull(i)) {
        out.ends.push_back(out.bytes.size());
      } else if (!copy(dict_->GetValueIndex(i), out)) {
        return;
      }
    }
  }

 private:
  std::shared_ptr<arrow::DictionaryArray> dict_;
};

class RunEndText final : public Represented {
 public:
  RunEndText(std::shared_ptr<arrow::RunEndEncodedArray> ree, std::unique_ptr<ColumnText> values)
      : Represented(std::move(values), ree->values()), ree_(std::move(ree)), span_(*ree_->data()) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    for (int64_t i = begin; i < end; ++i) {
      // Maps the row to its run by searching the run ends, counting from the slice's offset. With
      // run ends 3 and 5, row 1 of a slice at offset 2 is logical row 3 and takes value 1. There
      // is no null test because run-end arrays keep their nulls among the values.
      if (!copy(arrow::ree_util::FindPhysicalIndex(span_, i, span_.offset), out)) return;
    }
  }

 private:
  std::shared_ptr<arrow::RunEndEncodedArray> ree_;
  // A view that does not own the array's data: ree_ keeps that alive, and must be declared first
  // because span_ is initialised from it.
  arrow::ArraySpan span_;
};

template <TextDialect D>
std::unique_ptr<ColumnText> column_text(const std::shared_ptr<arrow::Array>& array) {
  using arrow::Type;
  // A null result means there is no formatter for the type, and the wrapping cases below pass it
  // on instead of wrapping it.
  switch (array->type_id()) {
    case Type::NA: return std::make_unique<NullText>();
    case Type::BOOL:
      return flat<D, Form::literal, arrow::BooleanArray>(
          array,
          [](const arrow::BooleanArray& a, int64_t i, std::string& out) { out += a.Value(i) ? "true" : "false"; });
    case Type::INT8: return integers<D, arrow::Int8Array>(array);
    case Type::INT16: return integers<D, arrow::Int16Array>(array);
    case Type::INT32: return integers<D, arrow::Int32Array>(array);
    case Type::INT64: return integers<D, arrow::Int64Array>(array);
    case Type::UINT8: return integers<D, arrow::UInt8Array>(array);
    case Type::UINT16: return integers<D, arrow::UInt16Array>(array);
    case Type::UINT32: return integers<D, arrow::UInt32Array>(array);
    case Type::UINT64: return integers<D, arrow::UInt64Array>(array);
    case Type::HALF_FLOAT: return floats<D, arrow::HalfFloatArray>(array);
    case Type::FLOAT: return floats<D, arrow::FloatArray>(array);
    case Type::DOUBLE: return floats<D, arrow::DoubleArray>(array);
    case Type::DECIMAL32: return decimals<D, arrow::Decimal32>(array);
    case Type::DECIMAL64: return decimals<D, arrow::Decimal64>(array);
    case Type::DECIMAL128: return decimals<D, arrow::Decimal128>(array);
    case Type::DECIMAL256: return decimals<D, arrow::Decimal256>(array);
    case Type::STRING: return strings<D, arrow::StringArray>(array);
    case Type::LARGE_STRING: return strings<D, arrow::LargeStringArray>(array);
    case Type::STRING_VIEW: return strings<D, arrow::StringViewArray>(array);
    case Type::BINARY: return binaries<D, arrow::BinaryArray>(array);
    case Type::LARGE_BINARY: return binaries<D, arrow::LargeBinaryArray>(array);
    case Type::BINARY_VIEW: return binaries<D, arrow::BinaryViewArray>(array);
    case Type::FIXED_SIZE_BINARY: return binaries<D, arrow::FixedSizeBinaryArray>(array);
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIME32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::DURATION:
    case Type::INTERVAL_MONTHS:
    case Type::INTERVAL_DAY_TIME:
    case Type::INTERVAL_MONTH_DAY_NANO: return temporal_column_text<D>(array);
    case Type::DICTIONARY: {
      auto dict = std::static_pointer_cast<arrow::DictionaryArray>(array);
      // The values are formatted in the same dialect as the rows, which is what lets the rows copy
      // the finished texts.
      auto values = column_text<D>(dict->dictionary());
      if (!values) return nullptr;
      return std::make_unique<DictionaryText>(std::move(dict), std::move(values));
    }
    case Type::RUN_END_ENCODED: {
      auto ree = std::static_pointer_cast<arrow::RunEndEncodedArray>(array);
      auto values = column_text<D>(ree->values());
      if (!values) return nullptr;
      return std::make_unique<RunEndText>(std::move(ree), std::move(values));
    }
    // The storage has the same rows as the extension array, so its formatter serves directly,
    // without a wrapper.
    case Type::EXTENSION: return column_text<D>(std::static_pointer_cast<arrow::ExtensionArray>(array)->storage());
    default: return nullptr;
  }
}

// The type of the values that a dictionary, run ends or an extension stand
// for; null for every other type.
const arrow::DataType* represented_type(const arrow::DataType& type) {
  // The returned pointer is borrowed from `type` and is valid only as long as that lives.
  switch (type.id()) {
    case arrow::Type::DICTIONARY: return static_cast<const arrow::DictionaryType&>(type).value_type().get();
    case arrow::Type::RUN_END_ENCODED: return static_cast<const arrow::RunEndEncodedType&>(type).value_type().get();
    case arrow::Type::EXTENSION: return static_cast<const arrow::ExtensionType&>(type).storage_type().get();
    default: return nullptr;
  }
}

}  // namespace

bool is_nested_type(const arrow::DataType& type) {
  // Peels one layer per call, so an extension over a dictionary of lists is still found to be
  // nested.
  if (const auto* values = represented_type(type)) return is_nested_type(*values);
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::STRUCT:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
    case arrow::Type::MAP: return true;
    default: return false;
  }
}

bool zone_is_known(const arrow::DataType& type) {
  // Looks through the same layers as is_nested_type, but not into lists or structs: a list of time
  // stamps gives true whatever its zone.
  if (const auto* values = represented_type(type)) return zone_is_known(*values);
  if (type.id() != arrow::Type::TIMESTAMP) return true;
  const auto& zone = static_cast<const arrow::TimestampType&>(type).timezone();
  // An empty zone marks a time stamp without one, so there is nothing to look up.
  return zone.empty() || zone_name_is_known(zone);
}

std::vector<CellTexts>& reused_cell_texts(std::size_t columns) {
  thread_local std::vector<CellTexts> cells;
  // Grows but never shrinks, so there may be more buffers than columns, still holding earlier
  // texts. Growing can move the elements, so don't keep a reference to a single one across calls.
  if (cells.size() < columns) cells.resize(columns);
  return cells;
}

void release_large_cell_texts(std::vector<CellTexts>& cells) {
  // The limit is 4 MiB, applied to the bytes and the ends of each buffer separately.
  constexpr std::size_t kKept = 4u << 20;
  for (auto& c : cells) {
    // Swapping with a new string frees the memory, where clear() would keep the capacity. The text
    // goes with it.
    if (c.bytes.capacity() > kKept) std::string().swap(c.bytes);
    if (c.ends.capacity() * sizeof(std::size_t) > kKept) std::vector<std::size_t>().swap(c.ends);
  }
}

FormattedCells format_cells(const std::vector<std::unique_ptr<ColumnText>>& columns, int64_t begin, int64_t end) {
  auto& cells = reused_cell_texts(columns.size());
  FormattedCells out{cells, static_cast<std::size_t>(end - begin), std::nullopt};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // format appends, so the last range's cells must go first; failed_at then counts from `begin`.
    // Clearing keeps the memory for reuse.
    cells[c].clear();
    columns[c]->format(begin, end, cells[c]);
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // The strict comparison keeps the first column on a tie. For 10 rows with failures at 7, 4 and
    // 4 in columns 0, 1 and 2, the result is 4 rows and failed column 1. Other columns may hold
    // texts beyond `rows`, so readers must stop there.
    if (cells[c].failed_at >= 0 && static_cast<std::size_t>(cells[c].failed_at) < out.rows) {
      out.rows = static_cast<std::size_t>(cells[c].failed_at);
      out.failed_column = c;
    }
  }
  return out;
}

std::unique_ptr<ColumnText> make_column_text(const std::shared_ptr<arrow::Array>& array, TextDialect dialect) {
  // Turns the run-time dialect into a template argument here, so that no cell has to test it.
  if (dialect == TextDialect::csv) return column_text<TextDialect::csv>(array);
  return column_text<TextDialect::json>(array);
}

void append_csv_field(std::string& out, std::string_view field) {
  bool needs = false;
  // Most of the work for a plain field is this scan; the field is then appended in one piece. An
  // empty field appends nothing.
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      needs = true;
      break;
    }
  }
  if (!needs) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    // The extra quote goes before the original, so a"b becomes "a""b" with the outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace korvane::exports
