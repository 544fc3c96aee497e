// The query methods' glue: the call's values in, the query flow run with the
// interpreter lock released, its result handed to pyarrow.
//
// The query path and everything that needs Arrow live in libkorvane_arrow.so,
// beside libkorvane.so, loaded on the first query, scan or export: a program
// that only calls the catalog or inspects jobs never maps Arrow. The method
// records stay in the core and reach it through QueryEntries.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "exports/result_file_format.h"
#include "python/capi/pyerr.h"
#include "python/classes/client_record.h"
#include "query/query_request.h"

namespace korvane::python::query_flows {

struct QueryEntries {
  // Made by the build from this header, and the table's own size: the core
  // takes no table built from another version of this header. Both come
  // first, where any version of the table has them.
  std::uint64_t stamp;
  std::size_t size;
  // The whole result as a pyarrow.Table.
  PyResult<PyObj> (*query_to_arrow)(const ClientRecord& client, query::QueryRequest request);
  // The result one row dict at a time: a BatchStreamRowIterator. The query
  // has run and its result is open when it returns.
  PyResult<PyObj> (*query_to_generator)(const ClientRecord& client, query::QueryRequest request);
  // The result written to the file at `path` in `format`, the file created
  // only once the result is open, so a failed query leaves an existing file
  // as it was; returns pathlib.Path of `path` as given.
  PyResult<PyObj> (*query_to_file)(const ClientRecord& client, query::QueryRequest request, std::filesystem::path path,
                                   exports::ResultFileFormat format);
  // Client.scan: the statement is built (ValueError "Empty column list",
  // "Invalid SQL filter") before anything is sent, then run like query.
  PyResult<PyObj> (*scan)(const ClientRecord& client, query::ScanRequest scan, query::QueryRequest request);
};

// The entries of libkorvane_arrow.so, loaded once and never closed; ImportError
// when it cannot be loaded or was built with another version of this header.
PyResult<const QueryEntries*> query_entries();

}  // namespace korvane::python::query_flows

// What libkorvane_arrow.so exports for query_entries to find.
extern "C" const korvane::python::query_flows::QueryEntries* korvane_query_entries();
