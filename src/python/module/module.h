// The module's entry point, called by PyInit__internal.
#pragma once

#include <Python.h>

namespace korvane::python {
PyObject* module_init();
}  // namespace korvane::python
