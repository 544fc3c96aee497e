// The one place where the system's internal errors become Python exceptions.
// Every conversion consumes its input and returns a pending exception that
// holds only plain C++ values: it can be made on any thread without the
// interpreter lock, and the exception object (and on first use its class) is
// made when it is raised on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "grpc/status.h"
#include "project/project.h"
#include "python/capi/pyerr.h"
#include "python/classes/plan_state.h"

namespace korvane::jobs {
struct MethodError;
struct JobFlowError;
}  // namespace korvane::jobs

namespace korvane::python {

namespace exceptions {

// The arguments of KorvaneHTTPError and its subclasses, and the record their
// objects hold.
struct HttpErrorArguments {
  std::uint16_t code = 0;
  std::string type;
  std::string message;
  std::optional<api::ApiErrorKind> kind;
};

// TableCreatePlanStatusError(message, state).
struct PlanStatusArguments {
  std::string message;
  TableCreatePlanState state;
};

// TableCreatePlanApplyStatusError(message, state).
struct PlanApplyStatusArguments {
  std::string message;
  TableCreatePlanApplyState state;
};

// The argument tuples the interpreter calls the class with.
PyResult<PyObj> api_error_arguments(HttpErrorArguments arguments);
PyResult<PyObj> table_create_plan_status_error_arguments(PlanStatusArguments arguments);
PyResult<PyObj> table_create_plan_apply_status_error_arguments(PlanApplyStatusArguments arguments);

// "404 Not Found"; a status without a reason phrase gets "<unknown status code>".
std::string http_status_text(std::uint16_t status);

// The kinds of failure of the Arrow library, each with its text prefix.
enum class ArrowErrorKind {
  NotYetImplemented,
  External,
  Cast,
  Memory,
  Parser,
  Schema,
  Compute,
  DivideByZero,
  ArithmeticOverflow,
  Csv,
  Json,
  Avro,
  Io,
  Ipc,
  InvalidArgument,
  Parquet,
  CData,
  DictionaryKeyOverflow,
  RunEndIndexOverflow,
  OffsetOverflow,
};

// "Csv error: {detail}", "Divide by zero error", ...
std::string arrow_error_text(ArrowErrorKind kind, std::string_view detail);

}  // namespace exceptions

// An area's typed error as the exception it raises, one overload per error.
//
// A failed catalog call: HTTP-level errors by kind or status, a request that
// could not be built or sent as KorvaneError.
PyErr to_pyerr(api::CatalogCallError error);
PyErr to_pyerr(api::CatalogCallError::Api error);
PyErr to_pyerr(api::CatalogCallError::UntypedApi error);
PyErr to_pyerr(api::CatalogCallError::InvalidResponse error);
// KorvaneJobError with the status text of a failed job-service call.
PyErr to_pyerr(grpc::GrpcStatus status);
// KorvaneJobError with the project error's own text.
PyErr to_pyerr(project::ProjectError error);
// KorvaneError with the text of a failed job-inspection method.
PyErr to_pyerr(jobs::MethodError error);
// ValueError for a mistake in the call's values, else KorvaneJobError.
PyErr to_pyerr(jobs::JobFlowError error);
// The result path's errors are converted in python/query/errors.h.

// KorvaneError with the text.
PyErr korvane_error_from_string(std::string text);
PyErr korvane_error_from_str(std::string_view text);
// KorvaneJobError with the text.
PyErr job_error_from_string(std::string text);
PyErr job_error_from_str(std::string_view text);
// KorvaneQueryError with the text.
PyErr query_error_from_string(std::string text);

PyErr table_create_plan_status_error_from_state(std::string message, TableCreatePlanState state);
PyErr table_create_plan_apply_status_error_from_state(std::string message, TableCreatePlanApplyState state);

}  // namespace korvane::python
