#include "python/query/query.h"

#include <arrow/record_batch.h>

#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/process.h"
#include "ipc/result_stream.h"
#include "python/capi/args.h"
#include "python/capi/block_on.h"
#include "python/capi/gil.h"
#include "python/capi/instance.h"
#include "python/capi/plain_values.h"
#include "python/classes/catalogue.h"
#include "python/exceptions/convert.h"
#include "python/query/entries_stamp.h"
#include "python/query/errors.h"
#include "python/query/arrow_export.h"
#include "exports/result_file.h"
#include "query/query_error.h"
#include "query/run_query.h"

namespace korvane::python::query_flows {
namespace {

// The flow's plain values; the flow itself checks them.
query::QueryArgs query_args(const ClientRecord& client, query::QueryRequest request) {
  return query::QueryArgs{std::make_shared<const grpc::JobServiceClient>(client.job_service), client.vantrel,
                          client.config.args, client.transport, std::move(request)};
}

PyResult<ipc::QueryResult> opened(Result<ipc::QueryResult, query::QueryError> result) {
  if (!result.ok()) return err(to_pyerr(std::move(result).error()));
  return std::move(result).value();
}

PyResult<ipc::QueryResult> open_result(const ClientRecord& client, query::QueryRequest request) {
  query::QueryArgs args = query_args(client, std::move(request));
  return opened(block_on(query::run_query(std::move(args))));
}

// Every batch of the result, read with the interpreter lock released, as
// one pyarrow.Table.
PyResult<PyObj> whole_table(ipc::QueryResult result) {
  auto batches = [&] {
    ReleasedScope released;
    process::LibraryWork work;
    return ipc::collect_batches(result.stream);
  }();
  if (!batches.ok()) return err(to_pyerr(std::move(batches).error()));
  return to_pyarrow_table(std::move(result.schema), std::move(batches).value());
}

// ---- File exports ----

PyErr export_failure_error(exports::ExportFailure failure) {
  return std::visit([](auto&& error) { return to_pyerr(std::move(error)); }, std::move(failure));
}

// ---- BatchStreamRowIterator ----

struct RowIteratorState {
  explicit RowIteratorState(ipc::ResultStream s) : stream(std::move(s)) {}
  ipc::ResultStream stream;
  ipc::Batch pending;  // fetched, not yet converted
  PyObj rows;          // the current batch's row dicts
  Py_ssize_t next_index = 0;
  Py_ssize_t row_count = 0;
};

struct RowIteratorRecord {
  // Held across the whole of __next__, the batch fetch included.
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
  std::unique_ptr<RowIteratorState> state;
};
using RowIteratorInstance = Instance<RowIteratorRecord>;

PyResult<PyObj> row_iterator_iter(PyObject* self) { return PyObj::borrow(self); }

// The batch's rows as a list of dicts, converted at once.
PyResult<PyObj> batch_rows(ipc::Batch batch) {
  KORVANE_TRY(PyObj record_batch, to_pyarrow_batch(std::move(batch)));
  PyObj rows = PyObj::steal(PyObject_CallMethod(record_batch.get(), "to_pylist", nullptr));
  if (!rows) return err(PyErr::fetch());
  if (!PyList_Check(rows.get())) return type_error("to_pylist did not return a list");
  return rows;
}

// The next row, or a null PyObj at the end of the result.
PyResult<PyObj> next_row(RowIteratorState& s) {
  while (s.next_index >= s.row_count) {
    if (!s.pending) {
      ipc::ResultItem item = [&] {
        ReleasedScope released;
        process::LibraryWork work;
        return s.stream.next();
      }();
      if (!item.ok()) return err(to_pyerr(std::move(item).error()));
      if (!*item) return PyObj();
      s.pending = std::move(*item);
    }
    // The batch stays pending until it is converted, so a failed conversion
    // is tried again by the next call instead of losing its rows.
    KORVANE_TRY(PyObj rows, batch_rows(s.pending));
    s.pending.reset();
    s.row_count = PyList_GET_SIZE(rows.get());
    s.rows = std::move(rows);
    s.next_index = 0;
  }
  // A Ctrl-C that came before this point (during the wait for the lock or
  // the batch, or before the call) is raised now, with the row still in
  // hand for the next call: raised once the row is returned, it would take
  // the row with it.
  if (PyErr_CheckSignals() < 0) return err(PyErr::fetch());
  return PyObj::borrow(PyList_GET_ITEM(s.rows.get(), s.next_index++));
}

PyResult<PyObj> row_iterator_next(PyObject* self) {
  KORVANE_TRY(auto iterator, Borrowed<RowIteratorInstance>::take(self));
  // Before the lock: a parent's thread may have held it at the fork, and the
  // rows and batches are the parent's result.
  runtime::check_process();
  std::unique_lock guard(*iterator.record().lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    // Another thread is fetching with the interpreter lock released; wait
    // without it, or that thread could never take it back.
    ReleasedScope released;
    guard.lock();
  }
  return next_row(*iterator.record().state);
}

PyResult<PyObj> query_to_arrow(const ClientRecord& client, query::QueryRequest request) {
  KORVANE_TRY(ipc::QueryResult result, open_result(client, std::move(request)));
  return whole_table(std::move(result));
}

PyResult<PyObj> query_to_generator(const ClientRecord& client, query::QueryRequest request) {
  KORVANE_TRY(ipc::QueryResult result, open_result(client, std::move(request)));
  return create_object<RowIteratorInstance>(
      batch_stream_row_iterator_class,
      RowIteratorRecord{std::make_unique<std::mutex>(), std::make_unique<RowIteratorState>(std::move(result.stream))});
}

PyResult<PyObj> query_to_file(const ClientRecord& client, query::QueryRequest request, std::filesystem::path path,
                              exports::ResultFileFormat format) {
  KORVANE_TRY(ipc::QueryResult result, open_result(client, std::move(request)));
  auto written = [&] {
    ReleasedScope released;
    process::LibraryWork work;
    return exports::write_result_file(path.native(), format, result);
  }();
  if (!written.ok()) return err(export_failure_error(std::move(written).error()));
  return path_to_pathlib(path);
}

PyResult<PyObj> scan(const ClientRecord& client, query::ScanRequest scan, query::QueryRequest request) {
  // Named rather than temporaries: g++ 12 has been seen to leave a
  // coroutine's copy of a temporary's strings pointing into the caller's frame.
  query::QueryArgs args = query_args(client, std::move(request));
  KORVANE_TRY(ipc::QueryResult result, opened(block_on(query::run_scan(std::move(scan), std::move(args)))));
  return whole_table(std::move(result));
}

// Named, so that a reorder of the table's fields fails to compile here
// rather than swapping two entries of one type across the library boundary.
constexpr QueryEntries kEntries{
    .stamp = kEntriesStamp,
    .size = sizeof(QueryEntries),
    .query_to_arrow = &query_to_arrow,
    .query_to_generator = &query_to_generator,
    .query_to_file = &query_to_file,
    .scan = &scan,
};

}  // namespace

}  // namespace korvane::python::query_flows

extern "C" const korvane::python::query_flows::QueryEntries* korvane_query_entries() {
  return &korvane::python::query_flows::kEntries;
}

namespace korvane::python {
namespace {

const PyType_Slot row_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&unary_entry<query_flows::row_iterator_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&unary_entry<query_flows::row_iterator_next>)},
};
const ClassItems row_iterator_items{{}, row_iterator_slots};
MethodBlock row_iterator_block{&row_iterator_items};
MethodBlockRegistration row_iterator_registration(batch_stream_row_iterator_class, row_iterator_block);

}  // namespace

constinit ClassDef batch_stream_row_iterator_class{class_spec<query_flows::RowIteratorInstance>(
    "BatchStreamRowIterator", nullptr, ClassSpec::Base::Object, nullptr,
    "A Python iterator that yields object rows from a stream of record batches.\n"
    "\n"
    "Because the object conversion is annoying to do ourselves, we use\n"
    "`pa.Table.to_pylist()` and then yield rows from it.",
    false)};

}  // namespace korvane::python
