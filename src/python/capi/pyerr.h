// Python-side errors as values. A PyErr is either an exception object that
// was raised, or one described lazily (class and argument builder) so that it
// can be made on any thread without the interpreter lock and raised later on
// the caller's thread.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "python/capi/pyobj.h"

namespace korvane::python {

// Builds the exception's class and constructor arguments; runs with the
// interpreter lock held, when the error is raised.
class LazyError {
 public:
  virtual ~LazyError() = default;
  virtual PyObject* type() = 0;   // borrowed; the class lives for the process
  virtual PyObj arguments() = 0;  // a tuple or a single value; null with an exception set on failure
};

class PyErr {
 public:
  // Takes the exception raised on this thread ("attempted to fetch exception
  // but none was set" when there is none).
  static PyErr fetch();
  // An exception of a built-in or process-lifetime class with one message.
  static PyErr new_err(PyObject* type, std::string message);
  static PyErr lazy(std::unique_ptr<LazyError> error);
  static PyErr from_value(PyObj exception);

  PyErr(PyErr&&) noexcept = default;
  PyErr& operator=(PyErr&&) noexcept = default;

  // Raises the error as the thread's current exception.
  void restore() &&;
  // The exception object, built if it is still lazy. Needs the lock.
  PyObj into_value() &&;
  // Whether the error's class is exactly `type` (built-in classes only are
  // compared without building).
  bool is_exactly(PyObject* type) const;

 private:
  PyErr() = default;
  PyObj value_;
  PyObject* type_ = nullptr;
  std::string message_;
  std::unique_ptr<LazyError> lazy_;
};

template <class T>
using PyResult = Result<T, PyErr>;
using PyStatus = Status<PyErr>;

inline Err<PyErr> type_error(std::string message) { return err(PyErr::new_err(PyExc_TypeError, std::move(message))); }
inline Err<PyErr> value_error(std::string message) { return err(PyErr::new_err(PyExc_ValueError, std::move(message))); }

// The module's panic exception: a BaseException, so `except Exception`
// does not swallow a broken invariant.
PyObject* panic_exception_type();
void raise_panic(const char* message) noexcept;

// "'{}' object is not an instance of '{}'" / "'None' is not an instance of '{}'".
PyErr class_check_failure(PyObject* object, PyObject* expected_type);
PyErr class_check_failure(PyObject* object, const char* expected_name);

// A TypeError of a conversion becomes "argument '{name}': {text}" with the
// original as its cause; other errors pass unchanged.
PyErr wrap_argument_error(const char* name, PyErr error);

// Writes the error through the unraisable hook and stops the call with the
// panic "failed to create type object for `{name}`".
[[noreturn]] void fail_type_creation(const char* class_name, PyErr error);

}  // namespace korvane::python
