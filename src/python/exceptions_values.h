// Small value conversions used by the exception classes, their kinds and
// the plan states: texts, optional texts, flags and text lists to Python.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/error.h"

namespace korvane::python::exc_values {

inline PyResult<PyObj> text(std::string_view value) {
  PyObject* s = PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  if (s == nullptr) return err(PyErr::fetch());
  return PyObj::steal(s);
}

inline PyResult<PyObj> optional_text(const std::optional<std::string>& value) {
  if (!value) return PyObj::borrow(Py_None);
  return text(*value);
}

inline PyResult<PyObj> flag(bool value) { return PyObj::borrow(value ? Py_True : Py_False); }

inline PyResult<PyObj> text_list(const std::vector<std::string>& values) {
  PyObj list = PyObj::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return err(PyErr::fetch());
  for (size_t i = 0; i < values.size(); ++i) {
    KORVANE_TRY(PyObj item, text(values[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// A tuple of the given objects.
template <class... Items>
PyResult<PyObj> tuple_of(Items... items) {
  PyObj tuple = PyObj::steal(PyTuple_New(sizeof...(Items)));
  if (!tuple) return err(PyErr::fetch());
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(tuple.get(), i++, items.release())), ...);
  return tuple;
}

}  // namespace korvane::python::exc_values
