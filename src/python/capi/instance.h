// Instances: a base part, the class's record (moved in at creation, never
// replaced) and a borrow counter. Every read of a record holds a shared borrow.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "core/process.h"
#include "python/capi/class_def.h"
#include "python/capi/entry.h"
#include "python/capi/pyerr.h"

namespace korvane::python {

struct Empty {};

template <class Record, class Base = PyObject>
struct Instance {
  Base base;
  std::atomic<std::uintptr_t> borrow;
  Record record;
};

template <class Record>
using ExceptionInstance = Instance<Record, PyBaseExceptionObject>;

inline constexpr std::uintptr_t kExclusiveBorrow = ~std::uintptr_t{0};

inline bool try_borrow(std::atomic<std::uintptr_t>& counter) noexcept {
  std::uintptr_t seen = counter.load(std::memory_order_acquire);
  do {
    if (seen == kExclusiveBorrow) return false;
  } while (!counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

inline void release_borrow(std::atomic<std::uintptr_t>& counter) noexcept {
  counter.fetch_sub(1, std::memory_order_release);
}

// A shared borrow of one object for the length of a body.
template <class I>
class Borrowed {
 public:
  static PyResult<Borrowed> take(PyObject* object) {
    auto* instance = reinterpret_cast<I*>(object);
    if (!try_borrow(instance->borrow)) return err(PyErr::new_err(PyExc_RuntimeError, "Already mutably borrowed"));
    return Borrowed(instance);
  }
  Borrowed(Borrowed&& o) noexcept : instance_(std::exchange(o.instance_, nullptr)) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (instance_) release_borrow(instance_->borrow);
  }
  const auto& record() const noexcept { return instance_->record; }
  const auto* operator->() const noexcept { return &instance_->record; }

 private:
  explicit Borrowed(I* instance) : instance_(instance) {}
  I* instance_;
};

inline bool is_instance_of(PyObject* object, PyTypeObject* type) {
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

// Class check of `object` against `cls`, then a shared borrow.
template <class I>
PyResult<Borrowed<I>> downcast_and_borrow(PyObject* object, ClassDef& cls) {
  PyTypeObject* type = type_of(cls);
  if (!is_instance_of(object, type)) return err(class_check_failure(object, reinterpret_cast<PyObject*>(type)));
  return Borrowed<I>::take(object);
}

// Moves `record` into a new object of `type` (a class of the module or a
// Python subclass of one). The record is consumed on every path.
template <class I, class Record>
PyResult<PyObj> create_object_of_type(PyTypeObject* type, Record&& record) {
  PyObj empty = PyObj::steal(PyTuple_New(0));
  if (!empty) return err(PyErr::fetch());
  PyObject* object = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
  if (object == nullptr) return err(PyErr::fetch());
  auto* instance = reinterpret_cast<I*>(object);
  new (&instance->borrow) std::atomic<std::uintptr_t>(0);
  new (&instance->record) decltype(instance->record)(std::forward<Record>(record));
  return PyObj::steal(object);
}

template <class I, class Record>
PyResult<PyObj> create_object(ClassDef& cls, Record&& record) {
  return create_object_of_type<I>(type_of(cls), std::forward<Record>(record));
}

// A record that holds what a forked child inherits of the parent's calls
// declares `leave_to_forked_child(Record&)`, which takes those parts out of
// it, never to be released, before the rest is.
template <class Record>
void destroy_record(Record& record) {
  if constexpr (requires { leave_to_forked_child(record); }) {
    if (runtime::is_forked_child()) leave_to_forked_child(record);
  }
  std::destroy_at(&record);
}

// The two release functions every class carries; the type builder installs
// the one that matches its base.
template <class I>
void release_plain(PyObject* self) {
  trampoline_unraisable([&] { destroy_record(reinterpret_cast<I*>(self)->record); });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <class I>
void release_with_gc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  trampoline_unraisable([&] { destroy_record(reinterpret_cast<I*>(self)->record); });
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_dealloc(self);
  Py_DECREF(type);
}

template <class I>
constexpr ClassSpec class_spec(const char* name, const char* module, ClassSpec::Base base_kind, ClassDef* base,
                               const char* doc, bool subclassable, const ClassItems* intrinsic = nullptr) {
  return ClassSpec{name,
                   module,
                   base_kind,
                   base,
                   doc,
                   subclassable,
                   static_cast<Py_ssize_t>(sizeof(I)),
                   &release_plain<I>,
                   &release_with_gc<I>,
                   intrinsic};
}

}  // namespace korvane::python
