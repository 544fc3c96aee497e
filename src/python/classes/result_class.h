// Building blocks of the result classes: getters over a record field or a
// computed value, repr and str slots, no-argument methods. Each checks the
// object's class and holds its shared borrow for the length of the read.
#pragma once

#include <Python.h>

#include <fmt/format.h>

#include <string>

#include "core/quoted.h"
#include "python/classes/catalogue.h"
#include "python/capi/entry.h"
#include "python/capi/instance.h"
#include "python/classes/result_objects.h"

namespace korvane::python {

template <class Record, ClassDef& Cls, auto Read>
PyResult<PyObj> read_record(PyObject* self) {
  KORVANE_TRY(auto borrowed, downcast_and_borrow<Instance<Record>>(self, Cls));
  return Read(borrowed.record());
}

template <class Record, ClassDef& Cls, auto Member>
PyResult<PyObj> field_value(PyObject* self) {
  KORVANE_TRY(auto borrowed, downcast_and_borrow<Instance<Record>>(self, Cls));
  return to_py(borrowed.record().*Member);
}

// A text slot (repr or str) from `Text(record) -> std::string`.
template <class Record, ClassDef& Cls, auto Text>
PyResult<PyObj> text_slot(PyObject* self) {
  KORVANE_TRY(auto borrowed, downcast_and_borrow<Instance<Record>>(self, Cls));
  return to_py(Text(borrowed.record()));
}

template <class Record, ClassDef& Cls, auto Member>
constexpr ClassEntry field(const char* name, const char* doc = nullptr) {
  return ClassEntry{
      ClassEntry::Getter, name, nullptr, 0, &getter_entry<field_value<Record, Cls, Member>>, nullptr, doc};
}

template <class Record, ClassDef& Cls, auto Read>
constexpr ClassEntry computed(const char* name, const char* doc = nullptr) {
  return ClassEntry{ClassEntry::Getter, name, nullptr, 0, &getter_entry<read_record<Record, Cls, Read>>, nullptr, doc};
}

template <class Record, ClassDef& Cls, auto Read>
inline ClassEntry noargs_method(const char* name, const char* doc) {
  return ClassEntry{ClassEntry::Method,
                    name,
                    reinterpret_cast<PyCFunction>(&noargs_entry<read_record<Record, Cls, Read>>),
                    METH_NOARGS,
                    nullptr,
                    nullptr,
                    doc};
}

template <class Record, ClassDef& Cls, auto Text>
inline PyType_Slot repr_slot() {
  return {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<text_slot<Record, Cls, Text>>)};
}

// A list of new objects of `cls`, each holding a copy of one record.
template <class Record>
PyResult<PyObj> new_list_of_records(ClassDef& cls, const std::vector<Record>& records) {
  return new_list_of(records.size(),
                     [&](std::size_t i) { return create_object<Instance<Record>>(cls, Record(records[i])); });
}

// The optional form of a repr: None, or Some("...").
inline std::string quoted_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + korvane::quoted(*text) + ")" : std::string("None");
}

}  // namespace korvane::python
