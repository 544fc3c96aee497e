// What the two halves of the value-text table share: the typed loop over a
// column's cells, and the texts of numbers. value_text.cpp holds the table
// and every type's text but the temporal ones, which temporal_text.cpp holds.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/array.h>

#include "core/json/writer.h"
#include "exports/value_text.h"

namespace korvane::exports {

template <class Out, class T>
void append_integer(Out& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  // 1.0, not 1, so that a reader still sees a float.
  if (std::none_of(buf, r.ptr, [](char c) { return c == '.' || c == 'e'; })) out += ".0";
}

// How a value's text is written: as it is (numbers, booleans), between
// quotes in JSON (its text holds nothing to escape), a float (null in JSON
// when not finite), or a text of the column's own (quoted in CSV where
// needed, escaped in JSON).
enum class Form { literal, quoted, floating, text };

// `Write` appends the text of a valid value; for floats it reads the value
// instead, for texts it returns the view of it.
template <TextDialect D, Form F, class ArrayType, class Write>
class Flat final : public ColumnText {
 public:
  Flat(std::shared_ptr<arrow::Array> array, Write write)
      : array_(std::move(array)),
        a_(static_cast<const ArrayType&>(*array_)),
        write_(std::move(write)),
        has_nulls_(array_->null_count() != 0) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    std::string& b = out.bytes;
    out.ends.reserve(out.ends.size() + static_cast<std::size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) {
      if (!has_nulls_ || a_.IsValid(i)) emit(i, b);
      out.ends.push_back(b.size());
    }
  }

 private:
  void emit(int64_t i, std::string& b) const {
    if constexpr (F == Form::text) {
      auto v = a_.GetView(i);
      std::string_view s(v.data(), v.size());
      if constexpr (D == TextDialect::csv) append_csv_field(b, s);
      else json::write_json_string(b, s);
    } else if constexpr (F == Form::floating) {
      auto v = write_(a_, i);
      if (D == TextDialect::json && !std::isfinite(v)) b += "null";
      else append_float(b, v);
    } else if constexpr (F == Form::quoted && D == TextDialect::json) {
      b += '"';
      write_(a_, i, b);
      b += '"';
    } else {
      write_(a_, i, b);
    }
  }

  std::shared_ptr<arrow::Array> array_;
  const ArrayType& a_;
  Write write_;
  bool has_nulls_;
};

template <TextDialect D, Form F, class ArrayType, class Write>
std::unique_ptr<ColumnText> flat(const std::shared_ptr<arrow::Array>& array, Write write) {
  return std::make_unique<Flat<D, F, ArrayType, Write>>(array, std::move(write));
}

// The formatter of a date, time, time stamp, duration or interval column
// (temporal_text.cpp).
template <TextDialect D>
std::unique_ptr<ColumnText> temporal_column_text(const std::shared_ptr<arrow::Array>& array);

// Whether a time stamp's zone is an offset, UTC or a zone of the system's
// database.
bool zone_name_is_known(const std::string& name);

}  // namespace korvane::exports
