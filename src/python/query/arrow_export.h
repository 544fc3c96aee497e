// Arrow data handed to pyarrow through the Arrow PyCapsule interface: the
// buffers are shared, never copied.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "python/capi/pyerr.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace korvane::python::query_flows {

// pyarrow.table over the batches, which must all have `schema`
// (TypeError "All batches must have same schema" otherwise).
PyResult<PyObj> to_pyarrow_table(std::shared_ptr<arrow::Schema> schema,
                                 std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

// pyarrow.record_batch of one batch.
PyResult<PyObj> to_pyarrow_batch(std::shared_ptr<arrow::RecordBatch> batch);

}  // namespace korvane::python::query_flows
