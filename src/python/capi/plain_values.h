// Record values to Python values, and the shared argument readers (lists of
// texts, texts, UTC date-times).
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types.h"
#include "core/panic.h"
#include "jobs/job.h"
#include "python/capi/pyerr.h"

namespace korvane::python {

// The interpreter could not make a plain value (memory exhausted): the error
// goes to the unraisable hook and the call stops with a panic.
[[noreturn]] void fail_value_creation();

inline PyObj checked_value(PyObject* value) {
  if (value == nullptr) fail_value_creation();
  return PyObj::steal(value);
}

// A text that is not UTF-8 gives the interpreter's UnicodeDecodeError.
inline PyResult<PyObj> to_py(std::string_view text) {
  PyObject* value = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (value == nullptr && !PyErr_ExceptionMatches(PyExc_MemoryError)) return err(PyErr::fetch());
  return checked_value(value);
}
inline PyResult<PyObj> to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyResult<PyObj> to_py(bool value) { return PyObj::borrow(value ? Py_True : Py_False); }
inline PyResult<PyObj> to_py(std::int32_t value) { return checked_value(PyLong_FromLong(value)); }
inline PyResult<PyObj> to_py(std::int64_t value) { return checked_value(PyLong_FromLongLong(value)); }
inline PyResult<PyObj> to_py(std::uint16_t value) { return checked_value(PyLong_FromLong(value)); }
inline PyResult<PyObj> to_py(std::uint32_t value) { return checked_value(PyLong_FromUnsignedLong(value)); }
inline PyResult<PyObj> to_py(std::uint64_t value) { return checked_value(PyLong_FromUnsignedLongLong(value)); }
inline PyResult<PyObj> to_py(double value) { return checked_value(PyFloat_FromDouble(value)); }

// A UTC instant; nanoseconds from 1e9 on mark a leap second, which the
// date-time cannot hold: it shows as second 59 with a UserWarning.
PyResult<PyObj> datetime_from_timestamp(const jobs::DateTime& timestamp);
PyResult<PyObj> datetime_from_timestamp(const api::UtcDateTime& timestamp);
inline PyResult<PyObj> to_py(const jobs::DateTime& value) { return datetime_from_timestamp(value); }
inline PyResult<PyObj> to_py(const api::UtcDateTime& value) { return datetime_from_timestamp(value); }

// uuid.UUID(int=...) of the 16 bytes read most significant first.
PyResult<PyObj> uuid_from_id(const api::Uuid& id);
inline PyResult<PyObj> to_py(const api::Uuid& value) { return uuid_from_id(value); }

PyResult<PyObj> dict_from_ordered_text_map(const std::map<std::string, std::string>& map);
PyResult<PyObj> dict_from_text_map(const std::unordered_map<std::string, std::string>& map);
PyResult<PyObj> dict_from_timestamp_map(const std::unordered_map<std::string, jobs::DateTime>& map);
inline PyResult<PyObj> to_py(const std::map<std::string, std::string>& map) { return dict_from_ordered_text_map(map); }
inline PyResult<PyObj> to_py(const std::unordered_map<std::string, std::string>& map) {
  return dict_from_text_map(map);
}
inline PyResult<PyObj> to_py(const std::unordered_map<std::string, jobs::DateTime>& map) {
  return dict_from_timestamp_map(map);
}

// A list made at its final length and filled by index; `make(i)` gives the
// object for slot i. On a failure the list and what it holds are released.
template <class Make>
PyResult<PyObj> new_list_of(std::size_t size, Make make) {
  PyObj list = checked_value(PyList_New(static_cast<Py_ssize_t>(size)));
  for (std::size_t i = 0; i < size; ++i) {
    PyResult<PyObj> item = make(i);
    if (!item.ok()) return err(std::move(item).error());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
  }
  return list;
}

// One object per record, in order, each record moved into `make`; on a
// failure the objects made so far and the records left are released.
template <class Record, class Make>
PyResult<std::vector<PyObj>> objects_of(std::vector<Record> records, Make make) {
  std::vector<PyObj> out;
  out.reserve(records.size());
  for (Record& record : records) {
    PyResult<PyObj> object = make(std::move(record));
    if (!object.ok()) return err(std::move(object).error());
    out.push_back(std::move(object).value());
  }
  return out;
}

PyResult<PyObj> new_list_of_strings(const std::vector<std::string>& texts);
inline PyResult<PyObj> to_py(const std::vector<std::string>& texts) { return new_list_of_strings(texts); }

// A tuple of the given objects, which it takes over.
template <class... Items>
PyResult<PyObj> tuple_of(Items... items) {
  PyObj tuple = PyObj::steal(PyTuple_New(sizeof...(Items)));
  if (!tuple) return err(PyErr::fetch());
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(tuple.get(), i++, items.release())), ...);
  return tuple;
}

// pathlib.Path of the path's bytes (file-system decoding when not UTF-8).
PyResult<PyObj> path_to_pathlib(const std::filesystem::path& path);

// Argument readers.
// A str (or subclass) encodable as UTF-8.
PyResult<std::string> text_from_str(PyObject* object);
// The same, or nothing when the object is no such text: for the rules that
// try a text first and drop its failure.
std::optional<std::string> text_if_str(PyObject* object);
// A sequence in the sense of the list arguments: PySequence_Check, not a str.
bool is_sequence(PyObject* object);
// Its elements in iteration order (the reported length only reserves room).
PyResult<std::vector<PyObj>> sequence_items(PyObject* object);
// A datetime.datetime whose tzinfo equals datetime.timezone.utc.
PyResult<api::UtcDateTime> timestamp_from_datetime(PyObject* object);

}  // namespace korvane::python
