/*
 * Turns the arguments of a Python call into C++ values. Two entry points, one for each calling
 * convention, feed a common slot filler that lays the arguments out in parameter order: positional
 * parameters first, then keyword-only ones. The extractors convert single objects and return a
 * failure as an error in the result. Nearly everything here uses the Python C API, so the calling
 * thread must be attached to the interpreter.
 */
#include "python/capi/args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "python/capi/class_def.h"

namespace korvane::python {
namespace {

// Without a method name the call is to the class itself: "Point()" as against "Point.move()".
std::string function_name(const ParamSpec& spec) {
  if (spec.method_name == nullptr) return fmt::format("{}()", spec.class_name);
  return fmt::format("{}.{}()", spec.class_name, spec.method_name);
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as CPython lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else out += (i + 1 == names.size()) ? ", and " : ", ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// With one required parameter out of two and three arguments given, the text reads "C.f() takes
// from 1 to 2 positional arguments but 3 were given".
Err<PyErr> too_many_positional(const ParamSpec& spec, Py_ssize_t given_count) {
  size_t max = spec.positional.size();
  size_t min = static_cast<size_t>(spec.required_positional);
  std::string takes = min == max ? fmt::format("{} positional argument{}", max, max == 1 ? "" : "s")
                                 : fmt::format("from {} to {} positional arguments", min, max);
  return type_error(fmt::format("{} takes {} but {} {} given", function_name(spec), takes, given_count,
                                given_count == 1 ? "was" : "were"));
}

// Index of the parameter named `name`, or -1.
Py_ssize_t find_parameter(const ParamSpec& spec, PyObject* name) {
  for (size_t i = 0; i < spec.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, spec.name_at(i)) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// `slots` needs room for spec.size() entries. It receives borrowed references, valid only as long
// as the caller's arguments are, and may be partly filled when an error is returned.
PyStatus fill_slots(const ParamSpec& spec, PyObject* const* positional, Py_ssize_t npositional,
                    PyObject* const* keyword_values, PyObject* const* keyword_names, Py_ssize_t nkeywords,
                    std::span<PyObject*> slots) {
  // A parameter left out stays null, which the caller can tell from an explicit None.
  std::fill(slots.begin(), slots.end(), nullptr);
  if (static_cast<size_t>(npositional) > spec.positional.size()) return too_many_positional(spec, npositional);
  for (Py_ssize_t i = 0; i < npositional; ++i) slots[static_cast<size_t>(i)] = positional[i];

  // These names are gathered so that one error can list them all; an unexpected or repeated
  // keyword met in the loop is reported ahead of them.
  std::vector<std::string> positional_only_used;
  for (Py_ssize_t k = 0; k < nkeywords; ++k) {
    PyObject* name = keyword_names[k];
    Py_ssize_t index = find_parameter(spec, name);
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return err(PyErr::fetch());
    if (index >= 0 && index < spec.positional_only) {
      positional_only_used.emplace_back(text);
      continue;
    }
    if (index < 0) {
      return type_error(fmt::format("{} got an unexpected keyword argument '{}'", function_name(spec), text));
    }
    // The slot is taken when the same parameter was also given by position, as in f(1, a=2) where
    // `a` comes first.
    if (slots[static_cast<size_t>(index)] != nullptr) {
      return type_error(fmt::format("{} got multiple values for argument '{}'", function_name(spec), text));
    }
    slots[static_cast<size_t>(index)] = keyword_values[k];
  }
  if (!positional_only_used.empty()) {
    return type_error(fmt::format("{} got some positional-only arguments passed as keyword arguments: '{}'",
                                  function_name(spec), fmt::join(positional_only_used, ", ")));
  }

  std::vector<const char*> missing;
  for (int i = 0; i < spec.required_positional; ++i) {
    if (slots[static_cast<size_t>(i)] == nullptr) missing.push_back(spec.positional[static_cast<size_t>(i)]);
  }
  if (!missing.empty()) {
    return type_error(fmt::format("{} missing {} required positional argument{}: {}", function_name(spec),
                                  missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  // `missing` is empty again at this point, since the check above returns otherwise. Keyword-only
  // slots start right after the positional ones.
  for (size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i].required && slots[spec.positional.size() + i] == nullptr) {
      missing.push_back(spec.keyword_only[i].name);
    }
  }
  if (!missing.empty()) {
    return type_error(fmt::format("{} missing {} required keyword-only argument{}: {}", function_name(spec),
                                  missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return {};
}

template <class T>
PyResult<T> checked_range(long long value, long long max) {
  // The test has to come before the cast, which would silently turn 65536 into 0 for a 16-bit
  // type.
  if (value < 0 || value > max) {
    return err(PyErr::new_err(PyExc_OverflowError, "out of range integral type conversion attempted"));
  }
  return static_cast<T>(value);
}

}  // namespace

// Returns a borrowed reference. The cell owns the class from the first successful call on and is
// not cleared here, so later calls skip the import.
PyResult<PyObject*> import_class(std::atomic<PyObject*>& cell, const char* module_name, const char* attribute) {
  if (PyObject* cls = cell.load(std::memory_order_acquire)) return cls;
  KORVANE_TRY(PyObj module, import_module(module_name));
  PyObj cls = PyObj::steal(PyObject_GetAttrString(module.get(), attribute));
  if (!cls) return err(PyErr::fetch());
  if (!PyType_Check(cls.get())) return err(class_check_failure(cls.get(), "type"));
  PyObject* expected = nullptr;
  // The import can let other threads run, so the cell may have been filled meanwhile. On success
  // our reference passes to the cell; on failure the exchange has put the winner's pointer into
  // `expected`.
  if (cell.compare_exchange_strong(expected, cls.get(), std::memory_order_acq_rel)) return cls.release();
  return expected;  // another thread stored it first; ours is dropped
}

// In the vectorcall layout the keyword values follow the positional ones in `args`: f(1, 2, x=3)
// passes 1, 2, 3 with the names ("x",). `nargs` may carry a flag bit, which PyVectorcall_NARGS
// strips.
PyStatus parse_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::span<PyObject*> slots) {
  Py_ssize_t npositional = PyVectorcall_NARGS(nargs);
  Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return fill_slots(spec, args, npositional, args + npositional, kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr,
                    nkeywords, slots);
}

// `args` must be a tuple; `kwargs` may be null. Names and values are collected in step, so that
// equal indexes belong together.
PyStatus parse_tuple_and_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  std::vector<PyObject*> names, values;
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return fill_slots(spec, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), values.data(), names.data(),
                    static_cast<Py_ssize_t>(names.size()), slots);
}

// Taking the size along with the text keeps embedded NUL characters, which extract_path_text
// relies on to find them.
PyResult<std::string> extract_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return err(class_check_failure(object, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return err(PyErr::fetch());
  return std::string(text, static_cast<size_t>(size));
}

PyResult<std::uint64_t> extract_u64(PyObject* object) {
  // PyLong_AsUnsignedLongLong takes only int objects, so anything else that offers __index__ is
  // converted first.
  PyObj index = PyObj::steal(PyNumber_Index(object));
  if (!index) return err(PyErr::fetch());
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error marker is also the valid value 2**64 - 1; only a pending exception tells the two
  // apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return err(PyErr::fetch());
  return static_cast<std::uint64_t>(value);
}

PyResult<std::int64_t> extract_i64(PyObject* object) {
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return err(PyErr::fetch());
  return static_cast<std::int64_t>(value);
}

// Values beyond a C long fail in the conversion itself; checked_range then rejects negative ones
// and those too large for 32 bits.
PyResult<std::uint32_t> extract_u32(PyObject* object) {
  long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return err(PyErr::fetch());
  return checked_range<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
}

PyResult<std::uint16_t> extract_u16(PyObject* object) {
  long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) return err(PyErr::fetch());
  return checked_range<std::uint16_t>(value, std::numeric_limits<std::uint16_t>::max());
}

PyResult<bool> extract_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  // numpy's boolean scalar is not a bool subclass; accept it by its truth value.
  PyTypeObject* type = Py_TYPE(object);
  // Comparing type names avoids importing numpy; which of the two names applies depends on the
  // numpy release. Plain integers are refused, even 0 and 1.
  if (std::strcmp(type->tp_name, "numpy.bool") == 0 || std::strcmp(type->tp_name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return err(PyErr::fetch());
    return truth == 1;
  }
  return err(class_check_failure(object, "bool"));
}

// The map is sorted by key, so the dict's insertion order is lost. One key or value that is not a
// str fails the whole conversion.
PyResult<std::map<std::string, std::string>> extract_str_map(PyObject* object) {
  if (!PyDict_Check(object)) return err(class_check_failure(object, "dict"));
  std::map<std::string, std::string> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &value)) {
    KORVANE_TRY(std::string k, extract_text(key));
    KORVANE_TRY(std::string v, extract_text(value));
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

PyResult<std::vector<std::string>> extract_str_list(PyObject* object) {
  // A str is itself a sequence of str: "abc" would otherwise pass as "a", "b", "c".
  if (PyUnicode_Check(object)) return type_error("a str is not accepted as a list of str");
  // Failing this check is not final: a class registered with collections.abc.Sequence is accepted
  // as well.
  if (!PySequence_Check(object)) {
    KORVANE_TRY(PyObject * abc, sequence_abc());
    int is_sequence = PyObject_IsInstance(object, abc);
    if (is_sequence < 0) return err(PyErr::fetch());
    if (is_sequence == 0) return err(class_check_failure(object, "Sequence"));
  }
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return err(PyErr::fetch());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(size));
  // The size is read once; if the sequence shrinks meanwhile, the failed item access ends the
  // conversion with its exception.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObj item = PyObj::steal(PySequence_GetItem(object, i));
    if (!item) return err(PyErr::fetch());
    KORVANE_TRY(std::string text, extract_text(item.get()));
    out.push_back(std::move(text));
  }
  return out;
}

PyResult<std::filesystem::path> extract_path(PyObject* object) {
  // CPython's own conversion for open(): the system would take a path cut
  // at its first NUL byte for the whole path, so such a path is refused.
  PyObject* converted = nullptr;
  // Accepts str, bytes and path objects, and yields a new bytes object in the file system
  // encoding.
  if (PyUnicode_FSConverter(object, &converted) == 0) return err(PyErr::fetch());
  PyObj bytes = PyObj::steal(converted);
  return std::filesystem::path(
      std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

// Stricter than extract_path: only a str is accepted, and it is returned as UTF-8 text.
PyResult<std::string> extract_path_text(PyObject* object) {
  KORVANE_TRY(std::string text, extract_text(object));
  // In open()'s words, for the same reason as above.
  if (text.find('\0') != std::string::npos) return value_error("embedded null byte");
  return text;
}

// The reference is borrowed from the static cell, so the caller must not release it.
PyResult<PyObject*> sequence_abc() {
  static std::atomic<PyObject*> cell{nullptr};
  return import_class(cell, "collections.abc", "Sequence");
}

PyResult<PyObject*> pathlib_path() {
  static std::atomic<PyObject*> cell{nullptr};
  return import_class(cell, "pathlib", "Path");
}

}  // namespace korvane::python
