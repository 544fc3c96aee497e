// The writer through the library's Arrow writer: a row group at a time on
// one thread, or, parallel, a result with a struct or list column batch by
// batch on the workers.
#pragma once

#include <memory>

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include "exports/result_writer.h"

namespace korvane::exports {

arrow::Result<std::unique_ptr<ResultWriter>> open_serial_writer(int fd, const std::shared_ptr<arrow::Schema>& schema,
                                                                bool parallel);

}  // namespace korvane::exports
