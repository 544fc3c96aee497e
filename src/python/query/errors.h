// The result path's typed errors as Python exceptions, beside the other
// conversions (python/exceptions/convert.h) but in the library that links
// Arrow, since an Arrow status is one of them.
#pragma once

#include "python/exceptions/convert.h"

namespace arrow {
class Status;
}

namespace korvane::flight {
struct Error;
}

namespace korvane::ipc {
struct ResultError;
}

namespace korvane::query {
struct QueryError;
}

namespace korvane::exports {
struct ExportError;
}

namespace korvane::python {

namespace exceptions {

// The kind an Arrow status reports, by its code.
ArrowErrorKind arrow_error_kind(const arrow::Status& status);

}  // namespace exceptions

// The query path's failures as KorvaneQueryError, but "query completed, but
// no results available" as KorvaneError and a refused value of the call as
// ValueError.
PyErr to_pyerr(query::QueryError error);
// A Flight endpoint that does not parse raises KorvaneError; a result that
// could not be opened KorvaneQueryError.
PyErr to_pyerr(flight::Error error);
// KorvaneQueryError with the text of a failure while the batches are read.
PyErr to_pyerr(ipc::ResultError error);
// KorvaneQueryError with the text of a result file's writer.
PyErr to_pyerr(exports::ExportError error);
// KorvaneQueryError with the Arrow library's text for the status.
PyErr to_pyerr(const arrow::Status& status);

}  // namespace korvane::python
