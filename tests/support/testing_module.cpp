// _korvane_testing: hooks for the Python tests that Python cannot reach by
// itself (log events from C++, a panic, C++-made Arrow streams, the gRPC and
// Flight clients side by side, the JSON readers). It shares the installed core library, so it
// sees the same classes as korvane._internal.
#include <Python.h>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <future>
#include <thread>

#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "flight/flight.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/protobuf.h"
#include "python/capi/args.h"
#include "python/capi/entry.h"
#include "python/capi/plain_values.h"
#include "sql/scan_sql.h"

// Hooks that take arguments parse them into a slot array, convert the slots to C++ values and then
// do the work, inside a ReleasedScope where they wait on a thread or on the network. A hook
// returns a PyResult holding either an object or a Python error, and fastcall_entry adapts it to
// the signature CPython calls. At import, the local method table is joined with the three tables
// declared here, which must each end in an entry with a null name. The joined table goes into the
// module definition before the interpreter receives it.
PyMethodDef* korvane_testing_exceptions_methods();
PyMethodDef* korvane_testing_records_methods();
PyMethodDef* korvane_testing_json_methods();

namespace korvane::python {
namespace {

constexpr const char* kLogPositional[] = {"level", "target", "message", "fields"};
constexpr ParamSpec kLogParams{"_korvane_testing", "log", kLogPositional, 0, 3, {}};

// log(level, target, message, fields=None): one event through the facade;
// level is 1 (ERROR) to 5 (TRACE).
PyResult<PyObj> emit_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  KORVANE_CHECK(parse_fastcall(kLogParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::uint32_t level, extract_u32(slots[0]));
  KORVANE_TRY(std::string target, extract_text(slots[1]));
  KORVANE_TRY(std::string message, extract_text(slots[2]));
  // A std::map iterates in key order, so the event's fields arrive sorted by name, not in the
  // caller's dict order: {"b": "1", "a": "2"} is sent as a, then b. Without fields the list stays
  // empty.
  std::map<std::string, std::string> fields;
  if (given(slots[3])) {
    KORVANE_TRY(fields, extract_str_map(slots[3]));
  }
  std::vector<log::Field> list;
  for (auto& [k, v] : fields) list.push_back({k, v});
  log::dispatch(log::Record{static_cast<log::Level>(level), target, message, list, __FILE__, __LINE__});
  return PyObj::borrow(Py_None);
}

// The same from a thread that has never held the interpreter lock.
PyResult<PyObj> emit_log_from_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  KORVANE_CHECK(parse_fastcall(kLogParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::uint32_t level, extract_u32(slots[0]));
  KORVANE_TRY(std::string target, extract_text(slots[1]));
  KORVANE_TRY(std::string message, extract_text(slots[2]));
  {
    // The lock has to be given up before the join: if dispatch on the new thread needs the
    // interpreter while this thread holds it and waits, neither can go on. The arguments are
    // already plain C++ values by now, and the join keeps the locals captured by reference alive
    // until the thread ends.
    ReleasedScope released;
    std::thread([&] { log::dispatch(log::Record{static_cast<log::Level>(level), target, message, {}, "", 0}); }).join();
  }
  return PyObj::borrow(Py_None);
}

constexpr const char* kManyPositional[] = {"level", "target", "count"};
constexpr ParamSpec kManyParams{"_korvane_testing", "log_many_from_thread", kManyPositional, 0, 3, {}};

// log_many_from_thread(level, target, count): "record 0" .. "record {count-1}"
// from one native thread, as fast as it can, while the caller waits.
PyResult<PyObj> emit_many_from_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  KORVANE_CHECK(parse_fastcall(kManyParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::uint32_t level, extract_u32(slots[0]));
  KORVANE_TRY(std::string target, extract_text(slots[1]));
  KORVANE_TRY(std::uint32_t count, extract_u32(slots[2]));
  {
    ReleasedScope released;
    // One thread sends the whole run, so the records are dispatched in counting order. A count of
    // 0 still starts and joins the thread, which then logs nothing.
    std::thread([&] {
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string message = "record " + std::to_string(i);
        log::dispatch(log::Record{static_cast<log::Level>(level), target, message, {}, "", 0});
      }
    }).join();
  }
  return PyObj::borrow(Py_None);
}

PyResult<PyObj> raise_panic_hook(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  // No return statement follows, so the hook depends on panic never handing control back here.
  panic("broken invariant for the test");
}

// A C++-made stream of two batches, as an "arrow_array_stream" capsule.
PyResult<PyObj> batch_stream(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Batch 0 holds ids 0 to 2 with names row0 to row2, and batch 1 holds ids 3 to 5 with row3 to
  // row5, so ids run on across the batch boundary.
  for (int b = 0; b < 2; ++b) {
    arrow::Int64Builder ids;
    arrow::StringBuilder names;
    for (int i = 0; i < 3; ++i) {
      (void)ids.Append(b * 3 + i);
      (void)names.Append("row" + std::to_string(b * 3 + i));
    }
    batches.push_back(arrow::RecordBatch::Make(schema, 3, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()}));
  }
  auto reader = arrow::RecordBatchReader::Make(batches, schema).ValueOrDie();
  // On the heap because the capsule outlives this call. Once the capsule exists, its destructor
  // owns the struct.
  auto* stream = new ArrowArrayStream;
  if (!arrow::ExportRecordBatchReader(reader, stream).ok()) {
    delete stream;
    return err(PyErr::new_err(PyExc_RuntimeError, "export failed"));
  }
  // A consumer that imports the stream moves its contents out and sets release to null. The
  // destructor therefore calls release only for a stream nobody took, but frees the struct in both
  // cases. The name given to PyCapsule_GetPointer must match the one used here, or the lookup
  // returns null.
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", [](PyObject* c) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(c, "arrow_array_stream"));
    if (s->release != nullptr) s->release(s);
    delete s;
  });
  if (capsule == nullptr) return err(PyErr::fetch());
  return PyObj::steal(capsule);
}

constexpr const char* kTargetPositional[] = {"target"};
constexpr ParamSpec kGrpcParams{"_korvane_testing", "grpc_info", kTargetPositional, 0, 1, {}};

// grpc_info("127.0.0.1:port"): GetKorvaneInfo over a plain channel; returns
// the answer's client_version.
PyResult<PyObj> grpc_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  KORVANE_CHECK(parse_fastcall(kGrpcParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string target, extract_text(slots[0]));
  ::grpc::Status status;
  ::grpc::ByteBuffer reply;
  {
    // Other Python threads can run during the call, including one that serves the request from
    // this same process. The status and reply are declared outside this block so they can be
    // turned into Python objects after the lock is back.
    ReleasedScope released;
    auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext context;
    // Bounds the wait on the future below: if the server never answers, the call ends with a
    // deadline error after ten seconds and surfaces as a RuntimeError.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::string body = grpc::encode(grpc::helmsward::GetKorvaneInfoRequest{});
    ::grpc::Slice slice(body.data(), body.size());
    ::grpc::ByteBuffer request(&slice, 1);
    // UnaryCall returns at once and reports through its callback, so the promise turns it into a
    // blocking call. Waiting on the future also keeps the context, request, reply and promise
    // alive until the callback has fired.
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&context, std::string(grpc::kServicePath) + "GetKorvaneInfo", ::grpc::StubOptions(), &request,
                   &reply, [&](::grpc::Status s) { done.set_value(std::move(s)); });
    status = done.get_future().get();
  }
  if (!status.ok()) return err(PyErr::new_err(PyExc_RuntimeError, status.error_message()));
  std::vector<::grpc::Slice> slices;
  (void)reply.Dump(&slices);
  std::string bytes;
  // gRPC may deliver the reply in several slices, so they are joined into one contiguous buffer
  // before decoding.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  auto response = grpc::decode_as<grpc::helmsward::GetKorvaneInfoResponse>(bytes);
  if (!response.ok()) return err(PyErr::new_err(PyExc_RuntimeError, response.error().text()));
  return PyObj::steal(PyUnicode_FromString(response->client_version.c_str()));
}

constexpr ParamSpec kFlightParams{"_korvane_testing", "flight_rows", kTargetPositional, 0, 1, {}};

// flight_rows("grpc://127.0.0.1:port"): every endpoint of the listing read
// by the client's own Flight reader; returns the number of rows received.
PyResult<PyObj> flight_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  KORVANE_CHECK(parse_fastcall(kFlightParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string uri, extract_text(slots[0]));
  if (uri.starts_with("grpc://")) uri = "http://" + uri.substr(7);
  // The lambda limits how long the lock is released: it is held again once the lambda returns,
  // before any Python object is made. Failures leave as plain strings for the same reason.
  auto rows = [&]() -> Result<std::int64_t, std::string> {
    ReleasedScope released;
    auto result = runtime::run_blocking(flight::fetch_query_results({.endpoint = uri, .token = "t"}));
    if (!result.ok()) return err(std::move(result).error().message);
    // Reading the stream can fail even after the fetch succeeded, so it has its own check. All
    // batches are collected before the rows are counted.
    auto batches = ipc::collect_batches(result->stream);
    if (!batches.ok()) return err(std::move(batches).error().message);
    std::int64_t n = 0;
    for (const auto& b : *batches) n += b->num_rows();
    return n;
  }();
  if (!rows.ok()) return err(PyErr::new_err(PyExc_RuntimeError, rows.error()));
  return PyObj::steal(PyLong_FromLongLong(*rows));
}

constexpr const char* kFiltersPositional[] = {"filters"};
constexpr ParamSpec kScanSqlParams{"_korvane_testing", "scan_sql", kFiltersPositional, 0, 1, {}};

// scan_sql(filters): the statement Client.scan would send for table `t` with
// these filters, or None where it would refuse them; nothing is sent.
PyResult<PyObj> scan_sql(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  KORVANE_CHECK(parse_fastcall(kScanSqlParams, args, nargs, kwnames, slots));
  KORVANE_TRY(std::string filters, extract_text(slots[0]));
  auto text = sql::build_scan_sql({.table = "t", .filters = filters});
  // The refusal's error text is dropped, so Python sees only None.
  if (!text.ok()) return PyObj::borrow(Py_None);
  return to_py(*text);
}

// The casts hide the real four-argument signature from the table's type. The flags tell CPython
// how to call each entry, so they must stay METH_FASTCALL with METH_KEYWORDS.
PyMethodDef methods[] = {
    {"log", reinterpret_cast<PyCFunction>(&fastcall_entry<emit_log>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_from_thread", reinterpret_cast<PyCFunction>(&fastcall_entry<emit_log_from_thread>),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_many_from_thread", reinterpret_cast<PyCFunction>(&fastcall_entry<emit_many_from_thread>),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"panic", reinterpret_cast<PyCFunction>(&fastcall_entry<raise_panic_hook>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"batch_stream", reinterpret_cast<PyCFunction>(&fastcall_entry<batch_stream>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"grpc_info", reinterpret_cast<PyCFunction>(&fastcall_entry<grpc_info>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"flight_rows", reinterpret_cast<PyCFunction>(&fastcall_entry<flight_rows>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"scan_sql", reinterpret_cast<PyCFunction>(&fastcall_entry<scan_sql>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Without this slot, importing the module on a free-threaded build would turn the interpreter lock
// back on. With it, hooks may run in parallel there.
PyModuleDef_Slot slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
// The method table is left null here because it is only put together at run time.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_korvane_testing", "", 0, nullptr, slots};

// The module's own hooks, then each area's.
PyMethodDef* all_methods() {
  // Static because CPython's function objects keep pointers to these entries, so the table must
  // outlive the module. The vector is never changed after it is built, which keeps data() valid.
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> out;
    for (PyMethodDef* list : {methods, korvane_testing_exceptions_methods(), korvane_testing_records_methods(),
                              korvane_testing_json_methods()}) {
      // Stops before each list's null entry. Copying one would end the joined table early and hide
      // the lists after it, so a single terminator is added at the very end.
      for (PyMethodDef* m = list; m->ml_name != nullptr; ++m) out.push_back(*m);
    }
    out.push_back({nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return all.data();
}

}  // namespace
}  // namespace korvane::python

PyMODINIT_FUNC PyInit__korvane_testing(void) {
  // Must come before the return, since the import machinery reads the methods from the definition
  // when it creates the module. A repeated call stores the same pointer.
  korvane::python::def.m_methods = korvane::python::all_methods();
  return PyModuleDef_Init(&korvane::python::def);
}
