/*
 * Turns the loosely typed arguments of Python calls into C++ values, or into the Python exception
 * that the call should end with. A converter tests the accepted forms in a fixed order and takes
 * the first that fits; where several forms can fail, the individual failures are folded into one
 * TypeError that names what was expected. Filters, ids, plans and tables are sorted out by type
 * checks, while run parameters go through a chain of number and text conversions that collects the
 * reason for each refusal. Records inside Python objects are read out into values of their own, so
 * the results do not depend on the argument objects staying alive.
 */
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
#include "python/capi/gil.h"

namespace korvane::python {
namespace {

// A job-kind or job-state filter: a member, a name, or a sequence of only
// members or only names. Names are parsed after all of them were read; the
// first that does not parse ends the call with its ValueError.
template <class Value>
struct EnumFilter {
  // A reference, so the ClassDef must outlive the filter; the callers below pass namespace-level
  // classes.
  ClassDef& cls;
  Result<Value, std::string> (*parse)(std::string_view);
  const char* expected;  // the TypeError text
};

// A failed parse becomes a ValueError with the parser's own text, unlike a value of the wrong
// type, which gets the filter's TypeError.
template <class Value>
PyResult<std::uint8_t> parse_name(const EnumFilter<Value>& filter, const std::string& name) {
  auto parsed = filter.parse(name);
  if (!parsed.ok()) return value_error(parsed.error());
  return static_cast<std::uint8_t>(*parsed);
}

template <class Value>
PyResult<std::vector<std::uint8_t>> extract_enum_filter(PyObject* object, const EnumFilter<Value>& filter) {
  // A single member or name becomes a one-element list, so callers handle just one shape. Both are
  // tried before the sequence test, because a Python str is itself a sequence.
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
  // First pass, for members only. It stops at the first item that is no member and raises nothing,
  // since the sequence may still be one of names.
  for (const PyObj& item : items) {
    std::optional<std::uint8_t> member = enum_member_value(filter.cls, item.get());
    if (!member) break;
    values.push_back(*member);
  }
  // Equal sizes mean the loop did not break off. An empty sequence passes here too, 0 against 0,
  // and gives an empty filter rather than an error.
  if (values.size() == items.size()) return values;
  std::vector<std::string> names;
  names.reserve(items.size());
  // The second pass starts again at the first item and checks types before any parsing, so
  // ["nonsense", 3] is a TypeError about the 3, not a ValueError about the name.
  for (const PyObj& item : items) {
    std::optional<std::string> name = text_if_str(item.get());
    if (!name) return type_error(filter.expected);
    names.push_back(std::move(*name));
  }
  // Members gathered before the first pass broke off must go, or they would stand in front of the
  // parsed names.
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
  // A failed borrow counts as "no Job", so callers answer it with their ordinary TypeError.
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
    // One misfit drops the whole list, which lets the caller try another reader on the same items.
    // An empty input gives an empty list, not nothing.
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

PyResult<std::string> extract_namespace_or_str(PyObject* object) {
  if (std::optional<std::string> text = text_if_str(object)) return std::move(*text);
  if (is_instance_of(object, type_of(namespace_class))) {
    // The borrow can fail even for a real Namespace; that case falls through to the same TypeError
    // as a wrong type.
    auto borrowed = Borrowed<Instance<NamespaceRecord>>::take(object);
    if (borrowed.ok()) return (*borrowed)->name;
  }
  return type_error("expected str or Namespace");
}

PyResult<std::string> extract_str_or_datetime(PyObject* object) {
  if (PyUnicode_Check(object)) return extract_text(object);
  // No datetime type check: any object whose isoformat() returns a str is taken, a datetime.time
  // included.
  PyObj text = PyObj::steal(PyObject_CallMethod(object, "isoformat", nullptr));
  if (!text || !PyUnicode_Check(text.get())) {
    // A missing or failing isoformat() leaves a Python exception pending, which must be cleared
    // before the TypeError takes its place. When the method returned something other than a str,
    // nothing is pending.
    discard_raised_exception();
    return type_error("expected str or datetime");
  }
  return extract_text(text.get());
}

PyResult<std::variant<TableCreatePlanState, std::string>> extract_plan_or_str(PyObject* object) {
  if (PyUnicode_Check(object)) {
    // The text is passed on unparsed; the variant's alternative tells the caller which form was
    // given.
    KORVANE_TRY(std::string text, extract_text(object));
    return std::variant<TableCreatePlanState, std::string>(std::move(text));
  }
  if (is_instance_of(object, type_of(table_create_plan_state_class))) {
    PyResult<TableCreatePlanState> state = TableCreatePlanState::extract(object);
    if (state.ok()) return std::variant<TableCreatePlanState, std::string>(std::move(state).value());
  }
  return type_error("expected str or TableCreatePlanState");
}

namespace {

// "TypeError: {message}": why one alternative did not take the value.
std::string failure_text(PyErr error) {
  PyObj value = std::move(error).into_value();
  PyObj text = PyObj::steal(PyObject_Str(value.get()));
  // The pointer belongs to `text`, which therefore has to live until the message is formatted.
  // Both str() and the UTF-8 step can fail, for example on a lone surrogate, and then the
  // placeholder is used.
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) discard_raised_exception();
  return fmt::format("{}: {}", Py_TYPE(value.get())->tp_name, utf8 != nullptr ? utf8 : "<unprintable error>");
}

// An int or an object with __index__, within the signed 64-bit range.
PyResult<std::int64_t> int_parameter(PyObject* value) {
  // PyNumber_Index refuses floats and strings, so 1.5 is not cut to 1 and "3" is not read as a
  // number.
  PyObj index = PyObj::steal(PyNumber_Index(value));
  if (!index) return err(PyErr::fetch());
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // On overflow the call returns -1 without raising, so the exception is made here, ahead of the
  // check for a pending one.
  if (overflow != 0) return err(PyErr::new_err(PyExc_OverflowError, "int too big to convert"));
  // -1 is also a valid value; only a pending exception makes it a failure.
  if (number == -1 && PyErr_Occurred()) return err(PyErr::fetch());
  return static_cast<std::int64_t>(number);
}

// A float, an object with __float__, or an int too large for Int.
PyResult<double> float_parameter(PyObject* value) {
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return err(PyErr::fetch());
  return number;
}

// The alternatives in their order; the first that takes the value wins, so
// True is a Bool, never an Int.
// An int beyond Int goes as a Float only when the Float holds it exactly:
// 2**63 does, 2**63 + 1 would reach the service as another number.
std::optional<std::string> inexact_float(PyObject* value, double number) {
  PyObj index = PyObj::steal(PyNumber_Index(value));
  // A real float has no __index__ and ends here: there is no integer to compare it with.
  if (!index) {
    discard_raised_exception();
    return std::nullopt;
  }
  // Round trip: 2**63 + 1 becomes the double 2**63, comes back as 9223372036854775808 and differs
  // from 9223372036854775809, so the digits are returned. 2**63 comes back equal and gives
  // nothing.
  PyObj back = PyObj::steal(PyLong_FromDouble(number));
  int same = back ? PyObject_RichCompareBool(index.get(), back.get(), Py_EQ) : -1;
  if (same == 1) return std::nullopt;
  // Reached with 0 (different) or -1 (the comparison or the conversion back failed); both count as
  // inexact, but only the latter leaves an exception to clear.
  discard_raised_exception();
  PyObj text = PyObj::steal(PyObject_Str(index.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) discard_raised_exception();
  return std::string(utf8 != nullptr ? utf8 : "the int");
}

PyResult<jobs::RawParameterValue> raw_parameter_value(std::string_view name, PyObject* value) {
  std::string reasons;
  // Consumes a refusal into `reasons`, which is shown only if all four alternatives fail.
  auto note = [&](const char* alternative, PyErr error) {
    reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", alternative, failure_text(std::move(error)));
  };
  // Bool has to come first because Python's bool is a subclass of int: Int would take True as 1.
  auto flag = extract_bool(value);
  if (flag.ok()) return jobs::RawParameterValue(*flag);
  note("Bool", std::move(flag).error());
  auto integer = int_parameter(value);
  if (integer.ok()) return jobs::RawParameterValue(*integer);
  note("Int", std::move(integer).error());
  auto real = float_parameter(value);
  if (real.ok()) {
    // Integers that fit were already taken as Int, so this concerns larger ones. The error returns
    // at once instead of being noted, since Str could not take the value either.
    if (auto digits = inexact_float(value, *real)) {
      return err(PyErr::new_err(PyExc_ValueError,
                                fmt::format("parameter '{}': {} is beyond the 64-bit int range and a Float cannot "
                                            "hold it exactly; pass a float or a str",
                                            name, *digits)));
    }
    return jobs::RawParameterValue(*real);
  }
  note("Float", std::move(real).error());
  // A str such as "1.5" arrives here intact, as neither number conversion parses text. An int such
  // as 10**400 overflows Float as well and ends in the TypeError with all four reasons.
  if (PyUnicode_Check(value)) {
    auto text = extract_text(value);
    if (text.ok()) return jobs::RawParameterValue(std::move(text).value());
    note("Str", std::move(text).error());
  } else {
    note("Str", class_check_failure(value, "str"));
  }
  return type_error(fmt::format("failed to convert to RawParameterValue (Bool, Int, Float or Str): {}", reasons));
}

}  // namespace

PyResult<jobs::RawParameters> extract_run_parameters(PyObject* object) {
  if (!PyDict_Check(object)) return err(class_check_failure(object, "dict"));
  jobs::RawParameters parameters;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return err(class_check_failure(key, "str"));
    KORVANE_TRY(std::string name, extract_text(key));
    std::optional<jobs::RawParameterValue> raw;
    // None keeps its key with an empty value, so the parameter is still present in the result.
    if (value != Py_None) {
      KORVANE_TRY(jobs::RawParameterValue converted, raw_parameter_value(name, value));
      raw = std::move(converted);
    }
    // The name is moved only now because raw_parameter_value needs it for its message.
    parameters.insert_or_assign(std::move(name), std::move(raw));
  }
  return parameters;
}

namespace table {
PyResult<TableName> extract_table_or_str(PyObject* object) {
  // The str is not split: "a.b" stays whole as the name, with no namespace.
  if (std::optional<std::string> text = text_if_str(object)) return TableName{std::move(*text), std::nullopt};
  if (is_instance_of(object, type_of(table_class))) {
    PyResult<api::Table> copy = extract_table(object);
    if (copy.ok()) {
      std::optional<std::string> ns;
      // An empty namespace becomes nullopt, so it looks the same as a plain str that names none.
      if (!copy->namespace_.empty()) ns = std::move(copy->namespace_);
      return TableName{std::move(copy->name), std::move(ns)};
    }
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
  // Each reader must fit the whole list, so a mix of str and Job fails both and gets the
  // TypeError. An empty list succeeds here as an empty result.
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
