// The one gate through which CPython enters the module. No C++ exception
// crosses it: an error value is raised as the current exception, memory
// running out becomes MemoryError, a Panic the module's panic exception,
// and anything that escapes the guard itself terminates the process.
#pragma once

#include <Python.h>

#include <memory>
#include <type_traits>

#include "core/panic.h"
#include "python/capi/pyerr.h"
#include "python/capi/gil.h"

namespace korvane::python {

namespace detail {
// Runs `run(body)`, turning a std::bad_alloc into MemoryError and a Panic
// (or any other C++ exception) into the module's panic exception. Returns
// false when it did either. Out of line, and reached
// through a pointer, so that no entry's body is compiled into the function
// that holds the handler of a forced unwind (see thread_exit.h).
bool run_catching_panic(void (*run)(void* body), void* body) noexcept;

template <class F>
bool catch_panic(F&& body) noexcept {
  using Body = std::remove_reference_t<F>;
  auto* erased = const_cast<std::remove_cv_t<Body>*>(std::addressof(body));
  return run_catching_panic([](void* b) { (*static_cast<Body*>(b))(); }, erased);
}

template <class F>
PyObject* guard_object(F&& body) noexcept {
  ThreadScope scope;
  PyObject* out = nullptr;
  catch_panic([&] {
    PyResult<PyObj> result = body();
    if (result.ok()) out = std::move(result).value().release();
    else std::move(result).error().restore();
  });
  return out;
}

template <class F>
int guard_status(F&& body) noexcept {
  ThreadScope scope;
  int status = -1;
  catch_panic([&] {
    PyStatus result = body();
    if (result.ok()) status = 0;
    else std::move(result).error().restore();
  });
  return status;
}
}  // namespace detail

using FastcallBody = PyResult<PyObj> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoargsBody = PyResult<PyObj> (*)(PyObject* self);
using UnaryBody = PyResult<PyObj> (*)(PyObject* self);
using CompareBody = PyResult<PyObj> (*)(PyObject* self, PyObject* other, int op);
using NewBody = PyResult<PyObj> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using GetterBody = PyResult<PyObj> (*)(PyObject* self);

template <FastcallBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return detail::guard_object([&] { return Body(self, args, nargs, kwnames); });
}

template <NoargsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return detail::guard_object([&] { return Body(self); });
}

template <UnaryBody Body>
PyObject* unary_entry(PyObject* self) noexcept {
  return detail::guard_object([&] { return Body(self); });
}

template <CompareBody Body>
PyObject* compare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return detail::guard_object([&] { return Body(self, other, op); });
}

template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::guard_object([&] { return Body(type, args, kwargs); });
}

template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return detail::guard_object([&] { return Body(self); });
}

// Releases run from tp_dealloc: a fault is reported through the unraisable
// hook, never raised.
template <class F>
void trampoline_unraisable(F&& body) noexcept {
  ThreadScope scope;
  if (!detail::catch_panic(body)) PyErr_WriteUnraisable(nullptr);
}

}  // namespace korvane::python
