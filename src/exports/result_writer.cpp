/*
 * Compares a batch's columns with the first batch's and words the first difference found for the
 * user.
 */
#include "exports/result_writer.h"

#include <arrow/type.h>
#include <fmt/format.h>

namespace korvane::exports {

namespace {

std::string column_text(const arrow::Field& field) { return field.name() + ": " + field.type()->ToString(); }

}  // namespace

std::optional<std::string> schema_change(const arrow::Schema& first, const arrow::Schema& batch) {
  // Checked before the loop, which reads both schemas by the same index.
  if (batch.num_fields() != first.num_fields()) {
    return fmt::format("Batch schema does not match the first batch's: {} columns, expected {}", batch.num_fields(),
                       first.num_fields());
  }
  for (int c = 0; c < first.num_fields(); ++c) {
    const auto& was = *first.field(c);
    const auto& is = *batch.field(c);
    // Nullability and metadata of a column are not compared. An int64 id in second place where
    // int32 was expected gives "column 2 is id: int64, expected id: int32".
    if (is.name() != was.name() || !is.type()->Equals(*was.type())) {
      return fmt::format("Batch schema does not match the first batch's: column {} is {}, expected {}", c + 1,
                         column_text(is), column_text(was));
    }
  }
  return std::nullopt;
}

}  // namespace korvane::exports
