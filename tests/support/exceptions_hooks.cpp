// Hooks for the exception tests: internal errors that Python cannot build,
// converted on a thread without the interpreter lock and raised on the
// caller's, plan states made from plain values, and the first use of an
// exception class from several threads at once.
#include <Python.h>

#include <arrow/status.h>

#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include "api/envelope.h"
#include "api/error.h"
#include "core/json/json.h"
#include "python/capi/args.h"
#include "python/classes/catalogue.h"
#include "python/exceptions/plain_classes.h"
#include "python/capi/entry.h"
#include "python/exceptions/error_kind.h"
#include "python/query/errors.h"
#include "python/capi/plain_values.h"
#include "python/capi/instance.h"
#include "python/classes/plan_state.h"

namespace korvane::python {
namespace {

// Runs the conversion on a thread of its own, as a runtime worker would, and
// raises its pending exception here.
template <class Convert>
PyResult<PyObj> raise_converted(Convert convert) {
  // Declared outside the inner block so that the exception outlives the worker thread and is moved
  // out after the block has ended. It starts empty because the thread fills it in place with
  // emplace.
  std::optional<PyErr> pending;
  {
    // The block bounds how long the interpreter lock is given up. A conversion that takes the lock
    // itself could not finish while this thread waited in join with the lock held, so the scope
    // must open before the thread starts and close after the join.
    ReleasedScope released;
    // Joining in the same statement keeps the by-reference captures valid, since convert and
    // pending both live in this frame. It also orders the write to pending before the read below,
    // so no mutex is needed.
    std::thread([&] { pending.emplace(convert()); }).join();
  }
  // The result is an error on each call, so a hook that ends in raise_converted raises in Python
  // and returns no object.
  return err(std::move(*pending));
}

// Turns a parsed argument slot into an optional: a slot that is not given yields an empty
// optional, while a given one goes through convert, whose failure is passed on. T appears only in
// the return type, so callers must name it.
template <class T, class Convert>
PyResult<std::optional<T>> optional_slot(PyObject* slot, Convert convert) {
  if (!given(slot)) return std::optional<T>{};
  KORVANE_TRY(T value, convert(slot));
  return std::optional<T>(std::move(value));
}

// The order of the names fixes the slot numbers used in catalog_error: variant is slots[0] and
// context is slots[4]. Moving a name means changing those indexes too.
constexpr const char* kCatalogParams[] = {"variant", "status", "message", "type", "context"};
// The last number equals the count of parameters without a default in the hook's signature: one
// here, two for job_status_error, three for arrow_error and none for plan_state.
constexpr ParamSpec kCatalogSpec{"_korvane_testing", "catalog_error", kCatalogParams, 0, 1, {}};

// catalog_error(variant, status=0, message=None, type=None, context=None):
// variant "body" reads an error body (type, message, context as JSON text)
// as a response with that status would be read; "invalid_response",
// "request_build" and "transport" (message is the client's text) as named.
PyResult<PyObj> catalog_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot for each name in kCatalogParams; the two sizes have to change together.
  PyObject* slots[5];
  KORVANE_CHECK(parse_fastcall(kCatalogSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string variant, extract_text(slots[0]));
  // Stays 0 when no status is given. The "body" and "invalid_response" variants use it and the
  // other two ignore it.
  std::uint16_t status = 0;
  if (given(slots[1])) {
    KORVANE_TRY(status, extract_u16(slots[1]));
  }
  KORVANE_TRY(std::optional<std::string> message, optional_slot<std::string>(slots[2], extract_text));
  KORVANE_TRY(std::optional<std::string> type, optional_slot<std::string>(slots[3], extract_text));
  KORVANE_TRY(std::optional<std::string> context, optional_slot<std::string>(slots[4], extract_text));

  // Exactly one branch below fills the error. An unknown variant returns before the conversion, so
  // an unfilled error is never converted.
  api::CatalogCallError error;
  if (variant == "body") {
    // The message is passed on as an optional, so a missing message stays distinct from an empty
    // one. A missing type becomes the empty string, and the context stays unset until it has been
    // parsed.
    api::RawApiError body{message, type.value_or(""), std::nullopt};
    if (context) {
      auto doc = json::Document::parse(*context);
      // Raised by the hook itself as a ValueError, so a test with malformed context sees a
      // complaint about its input and not a converted error.
      if (!doc.ok()) return value_error("context is not JSON");
      // The envelope reader keeps a null context as none.
      if ((*doc)->root().kind() != json::Kind::Null) body.context = json::OwnedValue(*doc, (*doc)->root());
    }
    // The status and body go through from_raw_api_error, which chooses the error's contents,
    // whereas the branches below set the variant directly.
    error = api::error::from_raw_api_error(status, std::move(body));
  } else if (variant == "invalid_response") {
    error.value = api::CatalogCallError::InvalidResponse{status};
  } else if (variant == "request_build") {
    error.value = api::CatalogCallError::RequestBuild{};
  } else if (variant == "transport") {
    // A missing message becomes empty text here, so this variant does not tell the two apart.
    error.value = api::CatalogCallError::Transport{{message.value_or("")}};
  } else {
    return value_error("unknown variant");
  }
  // The lambda captures by reference and moves the error out on the worker thread. That holds
  // because raise_converted joins the thread before this frame ends and calls the lambda once.
  return raise_converted([&] { return to_pyerr(std::move(error)); });
}

constexpr const char* kStatusParams[] = {"code", "message", "source"};
constexpr ParamSpec kStatusSpec{"_korvane_testing", "job_status_error", kStatusParams, 0, 2, {}};

// job_status_error(code, message, source=None): a failed job-service call.
PyResult<PyObj> job_status_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  KORVANE_CHECK(parse_fastcall(kStatusSpec, args, nargs, kwnames, slots));
  grpc::GrpcStatus status;
  KORVANE_TRY(std::uint32_t code, extract_u32(slots[0]));
  // The code is chosen by its number: 5 becomes the Code whose value is 5.
  status.code = static_cast<grpc::Code>(code);
  // KORVANE_TRY can assign to an existing field as well as declare a new variable. On failure it
  // returns from the hook, and the half-filled status is dropped with the frame.
  KORVANE_TRY(status.message, extract_text(slots[1]));
  KORVANE_TRY(status.source, optional_slot<std::string>(slots[2], extract_text));
  return raise_converted([&] { return to_pyerr(std::move(status)); });
}

constexpr const char* kTextParams[] = {"conversion", "text"};
constexpr ParamSpec kTextSpec{"_korvane_testing", "text_error", kTextParams, 0, 2, {}};

// text_error(conversion, text): one of the text conversions by name.
PyResult<PyObj> text_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  KORVANE_CHECK(parse_fastcall(kTextSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string conversion, extract_text(slots[0]));
  KORVANE_TRY(std::string text, extract_text(slots[1]));
  // Each branch runs its conversion on the worker thread, which can read text by reference because
  // this frame waits for it. The names are compared exactly, and a name that matches none ends in
  // the ValueError at the bottom.
  if (conversion == "korvane_error_from_string")
    return raise_converted([&] { return korvane_error_from_string(text); });
  if (conversion == "korvane_error_from_str") return raise_converted([&] { return korvane_error_from_str(text); });
  if (conversion == "job_error_from_string") return raise_converted([&] { return job_error_from_string(text); });
  if (conversion == "job_error_from_str") return raise_converted([&] { return job_error_from_str(text); });
  // The name a test passes differs from the function called here: "to_query_error" runs
  // query_error_from_string.
  if (conversion == "to_query_error") return raise_converted([&] { return query_error_from_string(text); });
  // The text is first wrapped in a ProjectError of kind ProjectFileNotFound, so this branch covers
  // the conversion of a structured error and not of bare text.
  if (conversion == "job_error_from_project_error") {
    return raise_converted(
        [&] { return to_pyerr(project::ProjectError::of(project::ProjectError::Kind::ProjectFileNotFound, text)); });
  }
  // The one branch that returns a value and raises nothing on success. It builds the same
  // ProjectError as the branch above and gives its display text as a str, on the calling thread
  // because to_py makes a Python object.
  if (conversion == "project_error_text") {
    return to_py(project::ProjectError::of(project::ProjectError::Kind::ProjectFileNotFound, text).display());
  }
  return value_error("unknown conversion");
}

constexpr const char* kArrowParams[] = {"source", "number", "text"};
constexpr ParamSpec kArrowSpec{"_korvane_testing", "arrow_error", kArrowParams, 0, 3, {}};

// arrow_error(source, number, text): an Arrow failure, from a status by its
// StatusCode number ("status") or by the number of its kind ("kind").
PyResult<PyObj> arrow_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  KORVANE_CHECK(parse_fastcall(kArrowSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string source, extract_text(slots[0]));
  KORVANE_TRY(std::uint32_t number, extract_u32(slots[1]));
  KORVANE_TRY(std::string text, extract_text(slots[2]));
  // The kind path first renders the number and text to a message and then converts that message,
  // both on the worker thread. A source other than "kind" falls through to the status path.
  if (source == "kind") {
    return raise_converted([&] {
      return query_error_from_string(
          exceptions::arrow_error_text(static_cast<exceptions::ArrowErrorKind>(number), text));
    });
  }
  // The number must not be 0 on this path: that is StatusCode::OK, and Arrow does not allow an OK
  // status to be built with a message.
  arrow::Status status(static_cast<arrow::StatusCode>(number), text);
  return raise_converted([&] { return to_pyerr(status); });
}

// Twelve names for slots 0 to 11, read by literal index in read_plan_state. An insertion in the
// middle shifts each later index.
constexpr const char* kPlanStateParams[] = {"job_id",         "job_status",           "error",       "plan",
                                            "can_auto_apply", "files_to_be_imported", "branch_name", "table_name",
                                            "table_replace",  "table_partitioned_by", "namespace",   "search_string"};
constexpr ParamSpec kPlanStateSpec{"_korvane_testing", "plan_state", kPlanStateParams, 0, 0, {}};

// Fills the state in two ways. Fields that may be absent go through optional_slot and become
// empty, while the others are assigned only when their slot is given, so the default set by
// TableCreatePlanState survives.
PyResult<TableCreatePlanState> read_plan_state(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[12];
  KORVANE_CHECK(parse_fastcall(kPlanStateSpec, args, nargs, kwnames, slots));
  TableCreatePlanState s;
  KORVANE_TRY(s.job_id, optional_slot<std::string>(slots[0], extract_text));
  KORVANE_TRY(s.job_status, optional_slot<std::string>(slots[1], extract_text));
  KORVANE_TRY(s.error, optional_slot<std::string>(slots[2], extract_text));
  KORVANE_TRY(s.plan, optional_slot<std::string>(slots[3], extract_text));
  // Without this test a missing argument would reach extract_bool; skipping it leaves the state's
  // default in place. The same holds for the guarded fields below.
  if (given(slots[4])) {
    KORVANE_TRY(s.can_auto_apply, extract_bool(slots[4]));
  }
  if (given(slots[5])) {
    KORVANE_TRY(s.files_to_be_imported, extract_str_list(slots[5]));
  }
  if (given(slots[6])) {
    KORVANE_TRY(s.ctx.branch_name, extract_text(slots[6]));
  }
  if (given(slots[7])) {
    KORVANE_TRY(s.ctx.table_name, extract_text(slots[7]));
  }
  if (given(slots[8])) {
    KORVANE_TRY(s.ctx.table_replace, extract_bool(slots[8]));
  }
  // Unlike its neighbours in ctx, this field is optional, so a missing value stays distinct from
  // an empty string.
  KORVANE_TRY(s.ctx.table_partitioned_by, optional_slot<std::string>(slots[9], extract_text));
  if (given(slots[10])) {
    KORVANE_TRY(s.ctx.namespace_, extract_text(slots[10]));
  }
  if (given(slots[11])) {
    KORVANE_TRY(s.ctx.search_string, extract_text(slots[11]));
  }
  return s;
}

// plan_state(**fields): a TableCreatePlanState object, as a plan job's flow would make it.
PyResult<PyObj> plan_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A bad argument returns here, before an object is made; otherwise the state is moved on and not
  // used again.
  KORVANE_TRY(TableCreatePlanState state, read_plan_state(args, nargs, kwnames));
  return create_object_of_table_create_plan_state(std::move(state));
}

constexpr const char* kApplyParams[] = {"job_id", "job_status", "error"};
constexpr ParamSpec kApplySpec{"_korvane_testing", "plan_apply_state", kApplyParams, 0, 0, {}};

// plan_apply_state(job_id=None, job_status=None, error=None)
PyResult<PyObj> plan_apply_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  KORVANE_CHECK(parse_fastcall(kApplySpec, args, nargs, kwnames, slots));
  // All three fields are optional, so a call without arguments gives a state with each of them
  // unset.
  TableCreatePlanApplyState s;
  KORVANE_TRY(s.job_id, optional_slot<std::string>(slots[0], extract_text));
  KORVANE_TRY(s.job_status, optional_slot<std::string>(slots[1], extract_text));
  KORVANE_TRY(s.error, optional_slot<std::string>(slots[2], extract_text));
  return create_object_of_table_create_plan_apply_state(std::move(s));
}

constexpr const char* kPlanErrorParams[] = {"message", "state"};
constexpr ParamSpec kPlanErrorSpec{"_korvane_testing", "plan_error", kPlanErrorParams, 0, 2, {}};

// plan_error(message, state): the pending plan error for a TableCreatePlanState
// or a TableCreatePlanApplyState object, by the state's class.
PyResult<PyObj> plan_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  KORVANE_CHECK(parse_fastcall(kPlanErrorSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string message, extract_text(slots[0]));
  // The apply state is recognised by its class first. An object of another class goes to
  // TableCreatePlanState::extract, which decides whether to accept it.
  if (is_instance_of(slots[1], type_of(table_create_plan_apply_state_class))) {
    // The state is extracted on this thread, while the interpreter lock is held, because that
    // reads a Python object. The worker thread then handles plain C++ values.
    KORVANE_TRY(TableCreatePlanApplyState state, TableCreatePlanApplyState::extract(slots[1]));
    return raise_converted([&] { return table_create_plan_apply_status_error_from_state(message, std::move(state)); });
  }
  KORVANE_TRY(TableCreatePlanState state, TableCreatePlanState::extract(slots[1]));
  return raise_converted([&] { return table_create_plan_status_error_from_state(message, std::move(state)); });
}

constexpr const char* kFirstUseParams[] = {"name", "threads"};
constexpr ParamSpec kFirstUseSpec{"_korvane_testing", "first_use", kFirstUseParams, 0, 2, {}};

// first_use(name, threads): that many threads, released together, each
// fetch the plain exception class; returns the classes they got.
PyResult<PyObj> first_use(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  KORVANE_CHECK(parse_fastcall(kFirstUseSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string name, extract_text(slots[0]));
  KORVANE_TRY(std::uint32_t count, extract_u32(slots[1]));
  // Empty means that no name matched. A plain enum could not say so, because value 0 is itself a
  // class the loop tries.
  std::optional<PlainException> cls;
  for (std::size_t i = 0; i < kPlainExceptionCount; ++i) {
    if (name == plain_exception_name(static_cast<PlainException>(i))) cls = static_cast<PlainException>(i);
  }
  if (!cls) return value_error("no plain exception class " + name);
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a mutex.
  std::vector<PyObject*> got(count, nullptr);
  {
    // The workers each need the interpreter lock to finish. If this thread kept it while joining
    // them, neither side could go on.
    ReleasedScope released;
    // The barrier opens after count arrivals: with 4 threads, the first three wait until the
    // fourth has started. The number must therefore match the number of threads the loop starts.
    std::barrier start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The index is captured by value because the loop goes on changing it while earlier threads
      // run. The rest is captured by reference and outlives the threads thanks to the joins.
      threads.emplace_back([&, i] {
        // Waiting must come before taking the interpreter lock. The other way round, a thread
        // would hold the lock at the barrier while the others, stuck waiting for the lock, could
        // never arrive.
        start.arrive_and_wait();
        // These threads were not created by Python, so each has to obtain a thread state and the
        // lock before it touches the interpreter.
        PyGILState_STATE gil = PyGILState_Ensure();
        {
          // The inner block ends this scope before PyGILState_Release, so its destructor still
          // runs with the lock held.
          ThreadScope scope;
          got[i] = plain_exception_type(*cls);
        }
        PyGILState_Release(gil);
      });
    }
    // Joining makes the writes to got visible here and keeps the barrier alive until the last
    // thread has left it.
    for (auto& t : threads) t.join();
  }
  // PyList_New leaves its items null, and PyList_SET_ITEM takes over a reference for each. The
  // pointers in got are treated as borrowed, hence Py_NewRef. Results stay in thread order, so a
  // test can compare them by identity.
  PyObj list = PyObj::steal(PyList_New(count));
  if (!list) return err(PyErr::fetch());
  for (std::uint32_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(got[i]));
  return list;
}

constexpr const char* kKindParams[] = {"kind"};
constexpr ParamSpec kKindSpec{"_korvane_testing", "kind_fields", kKindParams, 0, 1, {}};

// The overload is picked by each field's static type inside kind_fields. A record with a field
// that suits neither overload needs another one here.
PyResult<PyObj> field_value(const std::string& text) { return to_py(text); }
PyResult<PyObj> field_value(const api::CatalogRef& ref) {
  // Indexed by the number of the ref type, so the order must follow api::RefType: 0 gives BRANCH,
  // 1 gives TAG and 2 gives DETACHED.
  static constexpr const char* kTypes[] = {"BRANCH", "TAG", "DETACHED"};
  KORVANE_TRY(PyObj type, to_py(std::string_view(kTypes[static_cast<int>(ref.type)])));
  KORVANE_TRY(PyObj name, to_py(ref.name));
  KORVANE_TRY(PyObj hash, to_py(ref.hash));
  return tuple_of(std::move(type), std::move(name), std::move(hash));
}

// kind_fields(kind): the record an ApiErrorKind object holds, as a tuple of
// its fields; refs as (type, name, hash).
PyResult<PyObj> kind_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  KORVANE_CHECK(parse_fastcall(kKindSpec, args, nargs, kwnames, slots));
  KORVANE_TRY(api::ApiErrorKind kind, extract_api_error_kind(slots[0]));
  // Collected in a list because the number of fields is known only once the variant has been
  // visited; it is turned into a tuple at the end.
  PyObj list = PyObj::steal(PyList_New(0));
  if (!list) return err(PyErr::fetch());
  // Kept outside the visit because a return inside the lambdas leaves only the lambda. The hook
  // checks it once the visit is over.
  std::optional<PyErr> failure;
  // The visit finds the record held, tie() exposes its fields as a tuple, and the comma fold
  // handles them from left to right. A record holding "a" and "b" gives ("a", "b"), and one
  // without fields gives an empty tuple.
  std::visit(
      [&](const auto& k) {
        std::apply(
            [&](const auto&... field) {
              (
                  [&] {
                    // Skips the fields after a failure, so the first error is the one raised.
                    if (failure) return;
                    PyResult<PyObj> value = field_value(field);
                    if (!value.ok()) failure.emplace(std::move(value).error());
                    else PyList_Append(list.get(), value->get());
                  }(),
                  ...);
            },
            k.tie());
      },
      kind);
  if (failure) return err(std::move(*failure));
  return PyObj::steal(PyList_AsTuple(list.get()));
}

// The C++ function's name is also the Python name, so renaming a hook renames it for the tests.
// The cast is needed because a fastcall function with keywords has another signature than
// PyCFunction; the flags tell Python how to call it.
#define KORVANE_HOOK(Name) \
  {#Name, reinterpret_cast<PyCFunction>(&fastcall_entry<Name>), METH_FASTCALL | METH_KEYWORDS, nullptr}

// The null entry ends the table. The array has static storage because Python keeps pointers to the
// entries for as long as the functions exist.
PyMethodDef methods[] = {KORVANE_HOOK(catalog_error),   KORVANE_HOOK(job_status_error), KORVANE_HOOK(text_error),
                         KORVANE_HOOK(arrow_error),     KORVANE_HOOK(plan_state),       KORVANE_HOOK(plan_apply_state),
                         KORVANE_HOOK(plan_error),      KORVANE_HOOK(first_use),        KORVANE_HOOK(kind_fields),
                         {nullptr, nullptr, 0, nullptr}};

#undef KORVANE_HOOK

}  // namespace
}  // namespace korvane::python

// Hands out the static table itself, so the caller must not free it.
PyMethodDef* korvane_testing_exceptions_methods() { return korvane::python::methods; }
