#include <Python.h>

namespace {
PyModuleDef_Slot slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_korvane_testing", "", 0, nullptr, slots};
}  // namespace

PyMODINIT_FUNC PyInit__korvane_testing(void) { return PyModuleDef_Init(&def); }
