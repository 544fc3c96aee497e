// Heap types made once per process from constant class descriptions.
//
// A class is a ClassDef: its ClassSpec (name, module, base, doc, layout,
// release functions, intrinsic items) plus the TypeObjectCell that creates the
// type on first use and the registry into which separately declared method
// blocks are entered at load time.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "python/capi/pyerr.h"

namespace korvane::python {

using ClassAttributeFn = PyResult<PyObj> (*)();

struct ClassEntry {
  enum Kind : unsigned char { Method, ClassAttribute, Getter } kind;
  const char* name;
  PyCFunction method = nullptr;          // Method
  int flags = 0;                         // Method: METH_NOARGS or METH_FASTCALL | METH_KEYWORDS
  getter get = nullptr;                  // Getter
  ClassAttributeFn attribute = nullptr;  // ClassAttribute
  const char* doc = nullptr;
};

struct ClassItems {
  std::span<const ClassEntry> entries;
  std::span<const PyType_Slot> slots;
};

struct MethodBlock {
  const ClassItems* items;
  MethodBlock* next = nullptr;
};

class MethodTableRegistry {
 public:
  constexpr MethodTableRegistry() = default;
  void submit(MethodBlock* block) noexcept;
  MethodBlock* head() const noexcept { return head_.load(std::memory_order_acquire); }

 private:
  std::atomic<MethodBlock*> head_{nullptr};
};

struct ClassDef;

struct ClassSpec {
  enum class Base : unsigned char { Object, Exception, Class };
  const char* name;
  const char* module;  // null: "builtins"
  Base base_kind;
  ClassDef* base;  // when base_kind is Class
  const char* doc;
  bool subclassable;
  Py_ssize_t basicsize;
  destructor release;
  destructor release_with_gc;
  const ClassItems* intrinsic;
};

struct TypeObjectCell {
  std::atomic<PyTypeObject*> created{nullptr};
  std::atomic<PyTypeObject*> complete{nullptr};
  std::mutex mutex;
  std::vector<std::thread::id> initialising_threads;  // guarded by mutex
};

struct ClassDef {
  ClassSpec spec;
  TypeObjectCell cell{};
  MethodTableRegistry registry{};
};

// The type object, created and completed on first use.
PyResult<PyTypeObject*> get_type_object(ClassDef& cls);
// The same for callers that cannot pass an error on: a failure is written
// through the unraisable hook and stops the call with a panic.
PyTypeObject* require_type_object(ClassDef& cls);

inline PyTypeObject* type_of(ClassDef& cls) {
  PyTypeObject* done = cls.cell.complete.load(std::memory_order_acquire);
  return done ? done : require_type_object(cls);
}

// Registers a method block at load time.
struct MethodBlockRegistration {
  MethodBlockRegistration(ClassDef& cls, MethodBlock& block) noexcept { cls.registry.submit(&block); }
};

PyStatus add_class(PyObject* module, ClassDef& cls);
PyStatus module_add_named(PyObject* module, PyObj name, PyObj value);
PyStatus module_add_str(PyObject* module, const char* name, const char* value);
PyResult<PyObj> import_module(const char* name);

}  // namespace korvane::python
