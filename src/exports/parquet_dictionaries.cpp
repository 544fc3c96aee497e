#include "exports/parquet_dictionaries_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

namespace korvane::exports {

namespace {

// The type with every dictionary inside it replaced by its value type; the
// types the Parquet writer cannot hold (unions) stay as they are.
std::shared_ptr<arrow::DataType> values_type(const std::shared_ptr<arrow::DataType>& type) {
  if (!has_dictionary(*type)) return type;
  auto field_of = [](const std::shared_ptr<arrow::Field>& field) {
    return field->WithType(values_type(field->type()));
  };
  switch (type->id()) {
    case arrow::Type::DICTIONARY: return values_type(static_cast<const arrow::DictionaryType&>(*type).value_type());
    case arrow::Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& field : type->fields()) fields.push_back(field_of(field));
      return arrow::struct_(std::move(fields));
    }
    case arrow::Type::LIST: return arrow::list(field_of(type->field(0)));
    case arrow::Type::LARGE_LIST: return arrow::large_list(field_of(type->field(0)));
    case arrow::Type::LIST_VIEW: return arrow::list_view(field_of(type->field(0)));
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(field_of(type->field(0)));
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(field_of(type->field(0)),
                                    static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      return std::make_shared<arrow::MapType>(field_of(map.value_field()), map.keys_sorted());
    }
    default: return type;
  }
}

template <typename Index>
arrow::Status append_taken(arrow::ArrayBuilder& builder, const arrow::ArraySpan& entries,
                           const arrow::ArrayData& indices) {
  const Index* index = indices.GetValues<Index>(1);
  for (int64_t i = 0; i < indices.length; ++i) {
    if (indices.IsNull(i)) {
      ARROW_RETURN_NOT_OK(builder.AppendNull());
      continue;
    }
    const auto at = static_cast<int64_t>(index[i]);
    if (at < 0 || at >= entries.length) return arrow::Status::IndexError("dictionary index ", at, " out of bounds");
    ARROW_RETURN_NOT_OK(builder.AppendArraySlice(entries, at, 1));
  }
  return arrow::Status::OK();
}

// The entries that `indices` name, one at a time: for the value types whose
// take the Arrow library keeps out of its core (the views).
arrow::Result<std::shared_ptr<arrow::Array>> taken_one_by_one(const arrow::Array& entries, const arrow::Array& indices,
                                                              arrow::MemoryPool* pool) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  ARROW_RETURN_NOT_OK(arrow::MakeBuilder(pool, entries.type(), &builder));
  ARROW_RETURN_NOT_OK(builder->Reserve(indices.length()));
  const arrow::ArraySpan span(*entries.data());
  const arrow::ArrayData& data = *indices.data();
  switch (indices.type_id()) {
    case arrow::Type::INT8: ARROW_RETURN_NOT_OK(append_taken<int8_t>(*builder, span, data)); break;
    case arrow::Type::UINT8: ARROW_RETURN_NOT_OK(append_taken<uint8_t>(*builder, span, data)); break;
    case arrow::Type::INT16: ARROW_RETURN_NOT_OK(append_taken<int16_t>(*builder, span, data)); break;
    case arrow::Type::UINT16: ARROW_RETURN_NOT_OK(append_taken<uint16_t>(*builder, span, data)); break;
    case arrow::Type::INT32: ARROW_RETURN_NOT_OK(append_taken<int32_t>(*builder, span, data)); break;
    case arrow::Type::UINT32: ARROW_RETURN_NOT_OK(append_taken<uint32_t>(*builder, span, data)); break;
    case arrow::Type::INT64: ARROW_RETURN_NOT_OK(append_taken<int64_t>(*builder, span, data)); break;
    case arrow::Type::UINT64: ARROW_RETURN_NOT_OK(append_taken<uint64_t>(*builder, span, data)); break;
    default: return arrow::Status::Invalid("dictionary index type ", indices.type()->ToString());
  }
  return builder->Finish();
}

}  // namespace

bool has_dictionary(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY) return true;
  return std::ranges::any_of(type.fields(), [](const auto& field) { return has_dictionary(*field->type()); });
}

bool schema_has_dictionary(const arrow::Schema& schema) {
  return std::ranges::any_of(schema.fields(), [](const auto& field) { return has_dictionary(*field->type()); });
}

std::shared_ptr<arrow::Schema> values_schema(const std::shared_ptr<arrow::Schema>& schema) {
  arrow::FieldVector fields;
  for (const auto& field : schema->fields()) fields.push_back(field->WithType(values_type(field->type())));
  return arrow::schema(std::move(fields), schema->metadata());
}

// A dictionary column is handed to the Parquet writer as the values its rows
// stand for. Given the dictionary itself, the library sizes the dictionary
// page by every entry but fills it with the distinct ones (the rest of the
// page is whatever the memory held) and takes the statistics from entries no
// row uses; from the values it builds the dictionary of the rows' own values.
// The file's Arrow schema still names the dictionary, so readers get one
// back. Shares what it does not change.
arrow::Result<std::shared_ptr<arrow::ArrayData>> as_values(const std::shared_ptr<arrow::ArrayData>& data,
                                                           arrow::MemoryPool* pool) {
  if (!has_dictionary(*data->type)) return data;
  if (data->type->id() == arrow::Type::DICTIONARY) {
    auto indices = data->Copy();
    indices->type = static_cast<const arrow::DictionaryType&>(*data->type).index_type();
    indices->dictionary = nullptr;
    arrow::compute::ExecContext context(pool);
    auto entries = arrow::MakeArray(data->dictionary);
    auto index_array = arrow::MakeArray(std::move(indices));
    auto values = arrow::compute::Take(*entries, *index_array, arrow::compute::TakeOptions::Defaults(), &context);
    if (values.status().IsNotImplemented()) values = taken_one_by_one(*entries, *index_array, pool);
    ARROW_RETURN_NOT_OK(values.status());
    return as_values((*values)->data(), pool);
  }
  auto type = values_type(data->type);
  if (type == data->type) return data;
  auto out = data->Copy();
  out->type = std::move(type);
  for (auto& child : out->child_data) {
    ARROW_ASSIGN_OR_RAISE(child, as_values(child, pool));
  }
  return out;
}

// The batch, checked against the file's schema; with `values`, the schema
// the library's writer takes, its dictionaries written as their values.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> taken_batch(const arrow::RecordBatch& batch,
                                                               const arrow::Schema& schema,
                                                               const std::shared_ptr<arrow::Schema>& values,
                                                               arrow::MemoryPool* pool) {
  if (!batch.schema()->Equals(schema, false)) {
    return arrow::Status::Invalid("Record batch schema ", batch.schema()->ToString(),
                                  " does not match the file's schema ", schema.ToString());
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    if (values == nullptr) {
      columns.push_back(batch.column_data(c));
    } else {
      ARROW_ASSIGN_OR_RAISE(auto column, as_values(batch.column_data(c), pool));
      columns.push_back(std::move(column));
    }
  }
  return arrow::RecordBatch::Make(values ? values : batch.schema(), batch.num_rows(), std::move(columns));
}

}  // namespace korvane::exports
