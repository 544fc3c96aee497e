// Typed catalog error kinds to and from their Python objects.
#pragma once

#include <Python.h>

#include "api/error.h"
#include "python/capi/pyerr.h"

namespace korvane::python {

// A new object of the kind's variant class holding the kind; no constructor
// of the class runs.
PyResult<PyObj> api_error_kind_into_pyobject(api::ApiErrorKind kind);
// A copy of the kind held by an ApiErrorKind object.
PyResult<api::ApiErrorKind> extract_api_error_kind(PyObject* object);

}  // namespace korvane::python
