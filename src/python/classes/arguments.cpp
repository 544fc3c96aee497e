#include "python/classes/arguments.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "python/capi/args.h"
#include "python/classes/catalogue.h"
#include "python/capi/instance.h"
#include "python/classes/result_objects.h"
#include "python/capi/plain_values.h"

namespace korvane::python {
namespace {

// A job-kind or job-state filter: a member, a name, or a sequence of only
// members or only names. Names are parsed after all of them were read; the
// first that does not parse ends the call with its ValueError.
template <class Value>
struct EnumFilter {
  ClassDef& cls;
  Result<Value, std::string> (*parse)(std::string_view);
  const char* expected;  // the TypeError text
};

template <class Value>
PyResult<std::uint8_t> parse_name(const EnumFilter<Value>& filter, const std::string& name) {
  auto parsed = filter.parse(name);
  if (!parsed.ok()) return value_error(parsed.error());
  return static_cast<std::uint8_t>(*parsed);
}

template <class Value>
PyResult<std::vector<std::uint8_t>> extract_enum_filter(PyObject* object, const EnumFilter<Value>& filter) {
  if (std::optional<std::uint8_t> member = enum_member_value(filter.cls, object)) {
    return std::vector<std::uint8_t>{*member};
  }
  if (std::optional<std::string> name = text_if_str(object)) {
    KORVANE_TRY(std::uint8_t value, parse_name(filter, *name));
    return std::vector<std::uint8_t>{value};
  }
  if (!is_sequence(object)) return type_error(filter.expected);
  KORVANE_TRY(std::vector<PyObj> items, sequence_items(object));
  std::vector<std::uint8_t> values;
  values.reserve(items.size());
  for (const PyObj& item : items) {
    std::optional<std::uint8_t> member = enum_member_value(filter.cls, item.get());
    if (!member) break;
    values.push_back(*member);
  }
  if (values.size() == items.size()) return values;
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const PyObj& item : items) {
    std::optional<std::string> name = text_if_str(item.get());
    if (!name) return type_error(filter.expected);
    names.push_back(std::move(*name));
  }
  values.clear();
  for (const std::string& name : names) {
    KORVANE_TRY(std::uint8_t value, parse_name(filter, name));
    values.push_back(value);
  }
  return values;
}

// A Job's id, or nothing when the object is no Job.
std::optional<std::string> job_id_of(PyObject* object) {
  if (!is_instance_of(object, type_of(job_class))) return std::nullopt;
  auto borrowed = Borrowed<Instance<JobRecord>>::take(object);
  if (!borrowed.ok()) return std::nullopt;
  return (*borrowed)->id;
}

// Every item read by `read`, or nothing when one of them does not fit.
template <class Read>
std::optional<std::vector<std::string>> all_of(const std::vector<PyObj>& items, Read read) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const PyObj& item : items) {
    std::optional<std::string> text = read(item.get());
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

PyResult<std::string> extract_namespace_or_str(PyObject* object) {
  if (std::optional<std::string> text = text_if_str(object)) return std::move(*text);
  if (is_instance_of(object, type_of(namespace_class))) {
    auto borrowed = Borrowed<Instance<NamespaceRecord>>::take(object);
    if (borrowed.ok()) return (*borrowed)->name;
  }
  return type_error("expected str or Namespace");
}

PyResult<std::string> extract_str_or_datetime(PyObject* object) {
  if (PyUnicode_Check(object)) return extract_text(object);
  PyObj text = PyObj::steal(PyObject_CallMethod(object, "isoformat", nullptr));
  if (!text || !PyUnicode_Check(text.get())) {
    PyErr_Clear();
    return type_error("expected str or datetime");
  }
  return extract_text(text.get());
}

PyResult<std::variant<TableCreatePlanState, std::string>> extract_plan_or_str(PyObject* object) {
  if (PyUnicode_Check(object)) {
    KORVANE_TRY(std::string text, extract_text(object));
    return std::variant<TableCreatePlanState, std::string>(std::move(text));
  }
  KORVANE_TRY(TableCreatePlanState state, TableCreatePlanState::extract(object));
  return std::variant<TableCreatePlanState, std::string>(std::move(state));
}

PyResult<jobs::RawParameters> extract_run_parameters(PyObject* object) {
  if (!PyDict_Check(object)) return err(class_check_failure(object, "dict"));
  jobs::RawParameters parameters;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return err(class_check_failure(key, "str"));
    KORVANE_TRY(std::string name, extract_text(key));
    std::optional<jobs::RawParameterValue> raw;
    // bool before int: True is an int to Python, but a bool to the service.
    if (value == Py_None) {
    } else if (PyBool_Check(value)) {
      raw = value == Py_True;
    } else if (PyLong_Check(value)) {
      KORVANE_TRY(std::int64_t number, extract_i64(value));
      raw = number;
    } else if (PyFloat_Check(value)) {
      raw = PyFloat_AS_DOUBLE(value);
    } else if (PyUnicode_Check(value)) {
      KORVANE_TRY(std::string text, extract_text(value));
      raw = std::move(text);
    } else {
      return type_error(
          fmt::format("'{}' object is not a valid parameter value: expected bool, int, float, str or None",
                      Py_TYPE(value)->tp_name));
    }
    parameters.insert_or_assign(std::move(name), std::move(raw));
  }
  return parameters;
}

namespace table {
PyResult<std::string> extract_table_or_str(PyObject* object) {
  if (std::optional<std::string> text = text_if_str(object)) return std::move(*text);
  if (is_instance_of(object, type_of(table_class))) {
    PyResult<api::Table> copy = extract_table(object);
    if (copy.ok()) return std::move(copy->name);
  }
  return type_error("expected str or Table");
}
}  // namespace table

namespace job {

PyResult<std::string> extract_job_id(PyObject* object) {
  if (std::optional<std::string> text = text_if_str(object)) return std::move(*text);
  if (std::optional<std::string> id = job_id_of(object)) return std::move(*id);
  return type_error("expected str or Job");
}

PyResult<std::vector<std::string>> extract_job_ids(PyObject* object) {
  constexpr const char* expected = "expected str, list[str], or list[Job]";
  if (std::optional<std::string> text = text_if_str(object)) return std::vector<std::string>{std::move(*text)};
  if (!is_sequence(object)) return type_error(expected);
  KORVANE_TRY(std::vector<PyObj> items, sequence_items(object));
  if (auto texts = all_of(items, text_if_str)) return std::move(*texts);
  if (auto ids = all_of(items, job_id_of)) return std::move(*ids);
  return type_error(expected);
}

PyResult<std::vector<std::uint8_t>> extract_job_kinds(PyObject* object) {
  return extract_enum_filter(object, EnumFilter<jobs::JobKind>{job_kind_class, jobs::job_kind_from_str,
                                                               "expected str, JobKind, list[str], or list[JobKind]"});
}

PyResult<std::vector<std::uint8_t>> extract_job_states(PyObject* object) {
  return extract_enum_filter(object,
                             EnumFilter<jobs::JobState>{job_state_class, jobs::job_state_from_str,
                                                        "expected str, JobState, list[str], or list[JobState]"});
}

}  // namespace job
}  // namespace korvane::python
