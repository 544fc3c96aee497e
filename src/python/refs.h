// Reading refs, branches and tags back from Python arguments.
#pragma once

#include <Python.h>

#include <string>

#include "python/error.h"

namespace korvane::python::refs {

// A str unchanged; any Ref as "{name}@{hash}" ("@{hash}" for a detached ref).
PyResult<std::string> extract_ref_or_str(PyObject* object);
// A str, or a Branch's name.
PyResult<std::string> extract_branch_or_str(PyObject* object);
// A str, or a Tag's name.
PyResult<std::string> extract_tag_or_str(PyObject* object);

}  // namespace korvane::python::refs
