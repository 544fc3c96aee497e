// The writer of a result without columns.
#pragma once

#include <memory>

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include "exports/result_writer.h"

namespace korvane::exports {

arrow::Result<std::unique_ptr<ResultWriter>> open_rows_only(int fd, const std::shared_ptr<arrow::Schema>& schema);

}  // namespace korvane::exports
