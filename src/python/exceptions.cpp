// Constructors of the native exception classes.
#include <Python.h>

#include "python/catalogue.h"
#include "python/entry.h"
#include "python/instance.h"

namespace korvane::python {
namespace {

// KorvaneError(*_args): the instance comes from Exception's own creation
// routine; the interpreter's initialiser then stores the call's arguments
// as `args`.
PyResult<PyObj> korvane_error_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObj empty = PyObj::steal(PyTuple_New(0));
  if (!empty) return err(PyErr::fetch());
  PyObject* object = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, empty.get(), nullptr);
  if (object == nullptr) return err(PyErr::fetch());
  auto* instance = reinterpret_cast<ExceptionInstance<Empty>*>(object);
  new (&instance->borrow) std::atomic<std::uintptr_t>(0);
  return PyObj::steal(object);
}

const PyType_Slot korvane_error_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<korvane_error_new>)}};
const ClassItems korvane_error_items{{}, korvane_error_slots};
MethodBlock korvane_error_block{&korvane_error_items};
MethodBlockRegistration korvane_error_registration(korvane_error_class, korvane_error_block);

}  // namespace
}  // namespace korvane::python
