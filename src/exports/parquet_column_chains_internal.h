// The parallel writer of a result of flat columns: a chain per column on the
// runtime's workers.
#pragma once

#include <memory>

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include "exports/result_writer.h"

namespace korvane::exports {

// A column without parts of its own: one leaf, whose levels are its nulls.
bool is_flat(const arrow::DataType& type);

// Every column of `schema` flat.
arrow::Result<std::unique_ptr<ResultWriter>> open_chunk_writer(int fd, const std::shared_ptr<arrow::Schema>& schema);

}  // namespace korvane::exports
