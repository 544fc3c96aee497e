// The argument parser every method and __new__ uses, with CPython's own
// wording, and the converters of the platform kinds.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/capi/pyerr.h"

namespace korvane::python {

struct KeywordParam {
  const char* name;
  bool required;
};

struct ParamSpec {
  const char* class_name;
  const char* method_name;
  std::span<const char* const> positional;
  int positional_only;      // leading positional parameters that cannot be keywords
  int required_positional;  // leading positional parameters that must be given
  std::span<const KeywordParam> keyword_only;

  size_t size() const { return positional.size() + keyword_only.size(); }
  const char* name_at(size_t i) const {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()].name;
  }
};

// Fills one borrowed slot per parameter, positional first; null means not given.
PyStatus parse_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        std::span<PyObject*> slots);
PyStatus parse_tuple_and_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// A slot that is empty or None: the parameter counts as not given.
inline bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

// Converters of the platform kinds. Their errors carry no argument prefix;
// `convert_argument` adds it.
PyResult<std::string> extract_text(PyObject* object);
PyResult<std::uint64_t> extract_u64(PyObject* object);
PyResult<std::uint32_t> extract_u32(PyObject* object);
PyResult<std::int64_t> extract_i64(PyObject* object);
PyResult<std::uint16_t> extract_u16(PyObject* object);
PyResult<bool> extract_bool(PyObject* object);
PyResult<std::map<std::string, std::string>> extract_str_map(PyObject* object);
PyResult<std::vector<std::string>> extract_str_list(PyObject* object);
PyResult<std::filesystem::path> extract_path(PyObject* object);
// A `str` that names a file or directory: one with a NUL byte is refused
// with open()'s ValueError, as extract_path refuses it.
PyResult<std::string> extract_path_text(PyObject* object);

// Runs a converter on one parameter and prefixes a TypeError with its name.
template <class Convert>
auto convert_argument(const char* name, PyObject* object, Convert convert) -> decltype(convert(object)) {
  auto result = convert(object);
  if (!result.ok()) return err(wrap_argument_error(name, std::move(result).error()));
  return result;
}

// An optional parameter: absent when the slot is empty or None.
template <class Convert>
auto convert_optional(const char* name, PyObject* slot, Convert convert)
    -> PyResult<std::optional<std::decay_t<decltype(*convert(slot))>>> {
  using T = std::decay_t<decltype(*convert(slot))>;
  if (!given(slot)) return std::optional<T>{};
  auto result = convert_argument(name, slot, convert);
  if (!result.ok()) return err(std::move(result).error());
  return std::optional<T>(std::move(result).value());
}

// A class read from a module once and kept in `cell` for the process. The
// attribute must be a class; a failure stores nothing, so the next use tries
// again.
PyResult<PyObject*> import_class(std::atomic<PyObject*>& cell, const char* module_name, const char* attribute);

// Process-lifetime cached classes.
PyResult<PyObject*> sequence_abc();
PyResult<PyObject*> pathlib_path();

}  // namespace korvane::python
