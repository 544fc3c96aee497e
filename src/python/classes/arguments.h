// The module's own argument converters (beyond the platform kinds).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jobs/parameter_values.h"
#include "python/capi/pyerr.h"
#include "python/classes/plan_state.h"
#include "python/classes/records.h"

namespace korvane::python {

PyResult<std::string> extract_namespace_or_str(PyObject* object);
// A str, or the isoformat() text of a date or date-time.
PyResult<std::string> extract_str_or_datetime(PyObject* object);
// A TableCreatePlanState object, or a plan's YAML text; anything else is
// "expected str or TableCreatePlanState".
PyResult<std::variant<TableCreatePlanState, std::string>> extract_plan_or_str(PyObject* object);
// Run parameters: a dict of str to a RawParameterValue (Bool, Int, Float or
// Str, the first that takes the value) or None.
PyResult<jobs::RawParameters> extract_run_parameters(PyObject* object);

namespace table {
// A table as a call names it. A str is a name alone; a Table object names
// one table, so it brings its own namespace, which `namespace=` overrides.
struct TableName {
  std::string name;
  std::optional<std::string> namespace_;
};
PyResult<TableName> extract_table_or_str(PyObject* object);
}  // namespace table

namespace job {
PyResult<std::string> extract_job_id(PyObject* object);
PyResult<std::vector<std::string>> extract_job_ids(PyObject* object);
PyResult<std::vector<std::uint8_t>> extract_job_kinds(PyObject* object);
PyResult<std::vector<std::uint8_t>> extract_job_states(PyObject* object);
}  // namespace job

}  // namespace korvane::python
