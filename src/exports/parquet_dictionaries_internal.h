// Dictionary columns written as the values their rows stand for.
#pragma once

#include <memory>

#include <arrow/memory_pool.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

namespace korvane::exports {

bool has_dictionary(const arrow::DataType& type);
bool schema_has_dictionary(const arrow::Schema& schema);

// The schema with every dictionary inside it replaced by its value type.
std::shared_ptr<arrow::Schema> values_schema(const std::shared_ptr<arrow::Schema>& schema);

// A column's data with its dictionaries as their values; shares what it
// does not change.
arrow::Result<std::shared_ptr<arrow::ArrayData>> as_values(const std::shared_ptr<arrow::ArrayData>& data,
                                                           arrow::MemoryPool* pool);

// The batch, checked against the file's schema; with `values`, the schema
// the library's writer takes, its dictionaries written as their values.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> taken_batch(const arrow::RecordBatch& batch,
                                                               const arrow::Schema& schema,
                                                               const std::shared_ptr<arrow::Schema>& values,
                                                               arrow::MemoryPool* pool);

}  // namespace korvane::exports
