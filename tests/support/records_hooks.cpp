// Hooks that build result objects from records given as Python dicts, and
// that run the value conversions and argument readers directly, so that the
// tests can check every class without a service behind it.
#include <Python.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "python/capi/args.h"
#include "python/classes/arguments.h"
#include "python/capi/entry.h"
#include "python/classes/result_objects.h"
#include "python/capi/plain_values.h"
#include "python/client/method_table.h"

namespace korvane::python {
namespace {

// --- reading a record's fields out of a dict (missing key: the default)

struct Fields {
  // A borrowed pointer: the caller must keep the dict alive while this is in use.
  PyObject* dict;
  // Gives a borrowed reference, or null when the key is missing. PyDict_GetItemString sets no
  // exception for a missing key, so callers can treat null as absence.
  PyObject* get(const char* key) const { return PyDict_GetItemString(dict, key); }
};

// Subclasses of dict pass too. Each record reader below starts here, so an argument of another
// type fails before a field is read.
PyResult<Fields> fields_of(PyObject* object) {
  if (!PyDict_Check(object)) return err(class_check_failure(object, "dict"));
  return Fields{object};
}

// A missing key gives the fallback, but a key that is present with None still goes to read, unlike
// in optional below. T is deduced from the fallback, which is why callers write std::int64_t{0}
// and not a bare 0.
template <class T, class Read>
PyResult<T> read_or(const Fields& f, const char* key, T fallback, Read read) {
  PyObject* value = f.get(key);
  if (value == nullptr) return fallback;
  return read(value);
}

// A missing key and an empty string give the same record here; optional_text tells them apart.
PyResult<std::string> text(const Fields& f, const char* key) { return read_or(f, key, std::string(), extract_text); }

// A missing key and an explicit None both give an empty optional, so tests can write either.
template <class T, class Read>
PyResult<std::optional<T>> optional(const Fields& f, const char* key, Read read) {
  PyObject* value = f.get(key);
  if (value == nullptr || value == Py_None) return std::optional<T>();
  KORVANE_TRY(T v, read(value));
  return std::optional<T>(std::move(v));
}

PyResult<std::optional<std::string>> optional_text(const Fields& f, const char* key) {
  return optional<std::string>(f, key, extract_text);
}

PyResult<bool> flag(const Fields& f, const char* key) { return read_or(f, key, false, extract_bool); }

// Members is the number of enum values, so it is one past the largest accepted: with 3, the values
// 0 to 2 pass and 3 raises ValueError. The value is read as 32 bits and checked before it is
// narrowed; otherwise 256 would wrap to 0 and pass. A missing key gives 0.
PyResult<std::uint8_t> small(const Fields& f, const char* key, std::uint8_t members) {
  KORVANE_TRY(std::uint32_t value, read_or(f, key, std::uint32_t{0}, extract_u32));
  if (value >= members) return value_error("enum value out of range");
  return static_cast<std::uint8_t>(value);
}

// The items are held as owned references while they are read. The first item that fails ends the
// loop, and the values read so far are dropped with it.
template <class T, class Read>
PyResult<std::vector<T>> items_as(PyObject* value, Read read) {
  std::vector<T> out;
  KORVANE_TRY(std::vector<PyObj> items, sequence_items(value));
  for (const PyObj& item : items) {
    KORVANE_TRY(T v, read(item.get()));
    out.push_back(std::move(v));
  }
  return out;
}

// Only a missing key gives the empty vector; a value that is present, None included, goes to
// items_as.
template <class T, class Read>
PyResult<std::vector<T>> list(const Fields& f, const char* key, Read read) {
  PyObject* value = f.get(key);
  if (value == nullptr) return std::vector<T>();
  return items_as<T>(value, read);
}

// (seconds, nanos) since the epoch; nanos from 1e9 mark a leap second.
PyResult<api::UtcDateTime> instant(PyObject* object) {
  std::int64_t seconds = 0;
  unsigned int nanos = 0;
  // The format takes a tuple of exactly two integers, a signed 64-bit one and an unsigned one, so
  // seconds may lie before the epoch but nanos have no sign.
  if (!PyArg_ParseTuple(object, "LI", &seconds, &nanos)) return err(PyErr::fetch());
  return api::UtcDateTime{seconds, nanos};
}

// Job times are kept as calendar values, so the pair is read by instant and then converted. That
// can fail for a time outside the calendar's range, which raises ValueError.
PyResult<jobs::DateTime> civil(PyObject* object) {
  KORVANE_TRY(api::UtcDateTime t, instant(object));
  // The cast to a signed 32-bit number keeps leap-second nanos intact, since 1999999999 is still
  // below 2147483647.
  auto civil = jobs::date_time_from_timestamp(t.seconds, static_cast<std::int32_t>(t.nanos));
  if (!civil) return value_error("timestamp not representable");
  return *civil;
}

PyResult<std::map<std::string, std::string>> text_map(const Fields& f, const char* key) {
  PyObject* value = f.get(key);
  if (value == nullptr) return std::map<std::string, std::string>();
  return extract_str_map(value);
}

// Reads a dict of names to (seconds, nanos) pairs. One bad key or value fails the whole map.
PyResult<TimestampMap> timestamp_map(const Fields& f, const char* key) {
  TimestampMap out;
  PyObject* value = f.get(key);
  if (value == nullptr) return out;
  PyObject *k, *v;
  // PyDict_Next keeps its place in pos, which must start at 0 and not be changed in the loop. Its
  // key and value are borrowed, and the dict must not gain or lose keys meanwhile.
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &k, &v)) {
    KORVANE_TRY(std::string name, extract_text(k));
    KORVANE_TRY(jobs::DateTime t, civil(v));
    out.emplace(std::move(name), t);
  }
  return out;
}

// --- the records

PyResult<api::CatalogRef> catalog_ref(PyObject* object) {
  // As in the readers below, keys that are not asked for are ignored and missing ones take
  // defaults, so an empty dict gives type 0 with an empty name and hash.
  KORVANE_TRY(Fields f, fields_of(object));
  KORVANE_TRY(std::uint8_t type, small(f, "type", 3));
  KORVANE_TRY(std::string name, text(f, "name"));
  KORVANE_TRY(std::string hash, text(f, "hash"));
  return api::CatalogRef{static_cast<api::RefType>(type), std::move(name), std::move(hash)};
}

PyResult<api::Actor> actor(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  api::Actor a;
  KORVANE_TRY(a.name, text(f, "name"));
  // An author without an email stays distinct from one whose email is empty.
  KORVANE_TRY(a.email, optional_text(f, "email"));
  return a;
}

PyResult<api::TableField> table_field(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  api::TableField t;
  // Read through the 64-bit reader and then narrowed, so an id has to lie within the signed 32-bit
  // range to keep its value.
  KORVANE_TRY(std::int64_t id, read_or(f, "id", std::int64_t{0}, extract_i64));
  t.id = static_cast<std::int32_t>(id);
  KORVANE_TRY(t.name, text(f, "name"));
  KORVANE_TRY(t.required, flag(f, "required"));
  KORVANE_TRY(t.type, text(f, "type"));
  return t;
}

PyResult<api::PartitionField> partition_field(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  api::PartitionField p;
  KORVANE_TRY(p.name, text(f, "name"));
  KORVANE_TRY(p.transform, text(f, "transform"));
  return p;
}

PyResult<api::Table> table(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  api::Table t;
  if (PyObject* id = f.get("id")) {
    // The id is the 16 raw bytes and not its written form. The length is checked first because the
    // copy below reads exactly 16 bytes.
    if (!PyBytes_Check(id) || PyBytes_GET_SIZE(id) != 16) return type_error("id: 16 bytes");
    std::memcpy(t.id.bytes.data(), PyBytes_AS_STRING(id), 16);
  }
  KORVANE_TRY(t.name, text(f, "name"));
  KORVANE_TRY(t.namespace_, text(f, "namespace"));
  KORVANE_TRY(std::uint8_t kind, small(f, "kind", 2));
  t.kind = static_cast<api::TableKind>(kind);
  // Optional, so an unknown count stays distinct from a count of 0; size and snapshots work alike.
  KORVANE_TRY(t.records, optional<std::uint64_t>(f, "records", extract_u64));
  KORVANE_TRY(t.size, optional<std::uint64_t>(f, "size", extract_u64));
  KORVANE_TRY(t.last_updated_at, read_or(f, "last_updated_at", api::UtcDateTime{}, instant));
  // Each item is itself a dict, read by table_field. A bad field fails the whole table.
  KORVANE_TRY(t.fields, list<api::TableField>(f, "fields", table_field));
  KORVANE_TRY(t.snapshots, optional<std::uint32_t>(f, "snapshots", extract_u32));
  KORVANE_TRY(t.partitions, list<api::PartitionField>(f, "partitions", partition_field));
  KORVANE_TRY(t.metadata_location, text(f, "metadata_location"));
  KORVANE_TRY(t.current_snapshot_id, optional<std::int64_t>(f, "current_snapshot_id", extract_i64));
  // Read into a local first because the record's field is narrower. It is assigned only when a
  // value was given, so None leaves it unset.
  KORVANE_TRY(auto schema_id, optional<std::int64_t>(f, "current_schema_id", extract_i64));
  if (schema_id) t.current_schema_id = static_cast<std::int32_t>(*schema_id);
  KORVANE_TRY(t.properties, text_map(f, "properties"));
  return t;
}

PyResult<api::Commit> commit(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  api::Commit c;
  // The nested dict goes through the same reader as a ref on its own. When the key is missing, the
  // commit keeps its default ref.
  if (PyObject* ref = f.get("ref")) {
    KORVANE_TRY(c.ref, catalog_ref(ref));
  }
  KORVANE_TRY(c.message, optional_text(f, "message"));
  KORVANE_TRY(c.authors, list<api::Actor>(f, "authors", actor));
  // Commit dates stay as seconds and nanos, with no calendar conversion, so this reader does not
  // refuse a distant date as civil does for jobs.
  KORVANE_TRY(c.authored_date, read_or(f, "authored_date", api::UtcDateTime{}, instant));
  if (PyObject* committer = f.get("committer")) {
    KORVANE_TRY(c.committer, actor(committer));
  }
  KORVANE_TRY(c.committed_date, read_or(f, "committed_date", api::UtcDateTime{}, instant));
  // Skipped when the key is missing, which leaves parent_ref as the commit was constructed.
  if (PyObject* parent = f.get("parent_ref")) {
    KORVANE_TRY(c.parent_ref, catalog_ref(parent));
  }
  // The items are plain strings, so extract_text serves directly as the item reader.
  KORVANE_TRY(c.parent_hashes, list<std::string>(f, "parent_hashes", extract_text));
  KORVANE_TRY(c.properties, text_map(f, "properties"));
  KORVANE_TRY(c.signed_off_by, list<api::Actor>(f, "signed_off_by", actor));
  return c;
}

PyResult<jobs::Job> job(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::Job j;
  KORVANE_TRY(j.id, text(f, "id"));
  // Accepts the numbers 0 to 7; the status below accepts 0 to 6. A new enum member needs the bound
  // raised before tests can build it.
  KORVANE_TRY(std::uint8_t kind, small(f, "kind", 8));
  j.kind = static_cast<jobs::JobKind>(kind);
  KORVANE_TRY(std::uint8_t status, small(f, "status", 7));
  j.status = static_cast<jobs::JobState>(status);
  KORVANE_TRY(j.user, text(f, "user"));
  KORVANE_TRY(j.runner, text(f, "runner"));
  // These three times may be missing or None, which gives a job that has not reached that point. A
  // given pair must be representable as a calendar time.
  KORVANE_TRY(j.created_at, optional<jobs::DateTime>(f, "created_at", civil));
  KORVANE_TRY(j.started_at, optional<jobs::DateTime>(f, "started_at", civil));
  KORVANE_TRY(j.finished_at, optional<jobs::DateTime>(f, "finished_at", civil));
  KORVANE_TRY(j.error_message, optional_text(f, "error_message"));
  KORVANE_TRY(j.human_readable_status, text(f, "human_readable_status"));
  return j;
}

PyResult<jobs::JobLogEvent> log_event(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::JobLogEvent e;
  KORVANE_TRY(e.message, text(f, "message"));
  // Levels run from 0 to 4 and streams from 0 to 1; both are 0 when the key is missing.
  KORVANE_TRY(std::uint8_t level, small(f, "level", 5));
  e.level = static_cast<jobs::JobLogLevel>(level);
  KORVANE_TRY(std::uint8_t stream, small(f, "stream", 2));
  e.stream = static_cast<jobs::JobLogStream>(stream);
  return e;
}

PyResult<jobs::DAGNode> dag_node(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::DAGNode n;
  KORVANE_TRY(n.id, text(f, "id"));
  KORVANE_TRY(n.name, text(f, "name"));
  return n;
}

PyResult<jobs::DAGEdge> dag_edge(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::DAGEdge e;
  // An edge may lack a source, while a missing destination becomes an empty string.
  KORVANE_TRY(e.source_model, optional_text(f, "source_model"));
  KORVANE_TRY(e.destination_model, text(f, "destination_model"));
  return e;
}

PyResult<jobs::JobContext> job_context(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::JobContext c;
  KORVANE_TRY(c.id, text(f, "id"));
  KORVANE_TRY(c.project_id, optional_text(f, "project_id"));
  KORVANE_TRY(c.project_name, optional_text(f, "project_name"));
  KORVANE_TRY(c.ref, optional_text(f, "ref"));
  KORVANE_TRY(c.tx_ref, optional_text(f, "tx_ref"));
  // Nodes and edges are read independently: an edge that names a model absent from the nodes is
  // accepted as it stands.
  KORVANE_TRY(c.dag_nodes, list<jobs::DAGNode>(f, "dag_nodes", dag_node));
  KORVANE_TRY(c.dag_edges, list<jobs::DAGEdge>(f, "dag_edges", dag_edge));
  KORVANE_TRY(c.logs, list<jobs::JobLogEvent>(f, "logs", log_event));
  KORVANE_TRY(c.error_message, optional_text(f, "error_message"));
  KORVANE_TRY(c.sql_query, optional_text(f, "sql_query"));
  // Read into a map of its own first, so that a failure returns before the record is touched. The
  // insert then copies the pairs, which works even if the target is another kind of container.
  KORVANE_TRY(auto snapshot, text_map(f, "snapshot_dict"));
  c.snapshot_dict.insert(snapshot.begin(), snapshot.end());
  return c;
}

// job_id, job_status and error, which every job state has.
template <class State>
PyStatus read_outcome(const Fields& f, State& s) {
  // A template because the states share these field names. The fields are written in place and
  // just a status comes back, so callers check it with KORVANE_CHECK.
  KORVANE_TRY(s.job_id, optional_text(f, "job_id"));
  KORVANE_TRY(s.job_status, optional_text(f, "job_status"));
  KORVANE_TRY(s.error, optional_text(f, "error"));
  return {};
}

PyResult<RunState> run_state(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  RunState s;
  KORVANE_CHECK(read_outcome(f, s));
  // Without "ctx" the state keeps its default context. When it is given, the listed fields are all
  // overwritten, so an empty dict gives empty strings and false flags.
  if (PyObject* ctx = f.get("ctx")) {
    // From here c is the nested dict and f the outer one. A lookup through the wrong one would
    // silently give defaults, because a missing key is no error.
    KORVANE_TRY(Fields c, fields_of(ctx));
    KORVANE_TRY(s.ctx.snapshot_id, text(c, "snapshot_id"));
    KORVANE_TRY(s.ctx.snapshot_uri, text(c, "snapshot_uri"));
    KORVANE_TRY(s.ctx.project_dir, text(c, "project_dir"));
    KORVANE_TRY(s.ctx.ref, text(c, "ref"));
    KORVANE_TRY(s.ctx.namespace_, text(c, "namespace"));
    KORVANE_TRY(s.ctx.dry_run, flag(c, "dry_run"));
    KORVANE_TRY(s.ctx.transaction, text(c, "transaction"));
    // The keys strict, cache and preview hold text, whereas dry_run, debug and detach are
    // booleans; a test has to pass the matching Python type.
    KORVANE_TRY(s.ctx.strict, text(c, "strict"));
    KORVANE_TRY(s.ctx.cache, text(c, "cache"));
    KORVANE_TRY(s.ctx.preview, text(c, "preview"));
    KORVANE_TRY(s.ctx.debug, flag(c, "debug"));
    KORVANE_TRY(s.ctx.detach, flag(c, "detach"));
  }
  KORVANE_TRY(s.user_logs, list<jobs::JobLogEvent>(f, "user_logs", log_event));
  // Each map is keyed by task name and read on its own, so a started task need not have a stop
  // time.
  KORVANE_TRY(s.tasks_started, timestamp_map(f, "tasks_started"));
  KORVANE_TRY(s.tasks_stopped, timestamp_map(f, "tasks_stopped"));
  // The start falls back to 0, but the end stays empty, which keeps a run without an end distinct
  // from one that ended at 0.
  KORVANE_TRY(s.started_at_ns, read_or(f, "started_at_ns", std::int64_t{0}, extract_i64));
  KORVANE_TRY(s.ended_at_ns, optional<std::int64_t>(f, "ended_at_ns", extract_i64));
  return s;
}

PyResult<TableDataImportState> import_state(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  TableDataImportState s;
  KORVANE_CHECK(read_outcome(f, s));
  // As in run_state, a missing context keeps the defaults, and a given one is read key by key from
  // its own dict.
  if (PyObject* ctx = f.get("ctx")) {
    KORVANE_TRY(Fields c, fields_of(ctx));
    KORVANE_TRY(s.ctx.branch_name, text(c, "branch_name"));
    KORVANE_TRY(s.ctx.table_name, text(c, "table_name"));
    KORVANE_TRY(s.ctx.namespace_, text(c, "namespace"));
    KORVANE_TRY(s.ctx.search_string, text(c, "search_string"));
    KORVANE_TRY(s.ctx.import_duplicate_files, flag(c, "import_duplicate_files"));
    KORVANE_TRY(s.ctx.best_effort, flag(c, "best_effort"));
    KORVANE_TRY(s.ctx.continue_on_error, flag(c, "continue_on_error"));
    // The one optional field of this context: None or a missing key means no query, which differs
    // from an empty one.
    KORVANE_TRY(s.ctx.transformation_query, optional_text(c, "transformation_query"));
    KORVANE_TRY(s.ctx.preview, text(c, "preview"));
  }
  return s;
}

PyResult<ExternalTableCreateState> external_state(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  ExternalTableCreateState s;
  KORVANE_CHECK(read_outcome(f, s));
  // This context has three text fields, so a misspelt key shows up as an empty string in the
  // object and not as an error.
  if (PyObject* ctx = f.get("ctx")) {
    KORVANE_TRY(Fields c, fields_of(ctx));
    KORVANE_TRY(s.ctx.branch_name, text(c, "branch_name"));
    KORVANE_TRY(s.ctx.table_name, text(c, "table_name"));
    KORVANE_TRY(s.ctx.namespace_, text(c, "namespace"));
  }
  return s;
}

PyResult<jobs::OrganizationInfo> organization(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::OrganizationInfo o;
  KORVANE_TRY(o.id, text(f, "id"));
  KORVANE_TRY(o.name, text(f, "name"));
  KORVANE_TRY(o.slug, text(f, "slug"));
  // Both key fields may be None or missing; the id, name and slug above become empty strings
  // instead.
  KORVANE_TRY(o.default_parameter_secret_key, optional_text(f, "default_parameter_secret_key"));
  KORVANE_TRY(o.default_parameter_secret_public_key, optional_text(f, "default_parameter_secret_public_key"));
  return o;
}

PyResult<jobs::UserInfo> user(PyObject* object) {
  // All four fields default to empty strings, so a user can be built from an empty dict.
  KORVANE_TRY(Fields f, fields_of(object));
  jobs::UserInfo u;
  KORVANE_TRY(u.id, text(f, "id"));
  KORVANE_TRY(u.username, text(f, "username"));
  KORVANE_TRY(u.first_name, text(f, "first_name"));
  KORVANE_TRY(u.last_name, text(f, "last_name"));
  return u;
}

using Runner = std::pair<std::string, std::string>;  // hostname, public key
// Returns the hostname first and the key second. Both are strings, so the compiler cannot catch a
// swap; info_state relies on this order.
PyResult<Runner> runner(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  KORVANE_TRY(std::string hostname, text(f, "hostname"));
  KORVANE_TRY(std::string key, text(f, "public_key"));
  return Runner{hostname, key};
}

// The service's answer, so that the record comes from the real conversion.
PyResult<jobs::InfoState> info_state(PyObject* object) {
  KORVANE_TRY(Fields f, fields_of(object));
  grpc::helmsward::GetKorvaneInfoResponse response;
  // Assigned only when the key is present, so the response otherwise keeps its own default.
  if (PyObject* v = f.get("client_version")) {
    KORVANE_TRY(response.client_version, extract_text(v));
  }
  // The key "user_text" fills the response's plain user field, while "user" further down is a dict
  // that fills user_info.
  KORVANE_TRY(response.user, text(f, "user_text"));
  KORVANE_TRY(response.server_version, text(f, "server_version"));
  if (PyObject* v = f.get("organization")) {
    KORVANE_TRY(jobs::OrganizationInfo o, organization(v));
    // The fields are given by position, so their order must match the response type's declaration.
    // Without the key, organization_info is left as constructed.
    response.organization_info = grpc::helmsward::OrganizationInfo{o.id, o.name, o.slug, o.default_parameter_secret_key,
                                                                   o.default_parameter_secret_public_key};
  }
  if (PyObject* v = f.get("user")) {
    KORVANE_TRY(jobs::UserInfo u, user(v));
    response.user_info = grpc::helmsward::UserInfo{u.id, u.username, u.first_name, u.last_name};
  }
  KORVANE_TRY(auto runners, list<Runner>(f, "runners", runner));
  // The response entry takes the key before the hostname, the reverse of Runner. A runner with
  // hostname "h1" and key "k1" is stored as {"k1", "h1"}.
  for (auto& [hostname, key] : runners) response.runners.push_back({key, hostname});
  return jobs::info_from_response(std::move(response));
}

// --- the hooks: one positional argument each

template <auto Read, auto Make>
PyResult<PyObj> make_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  // For a fastcall function nargs counts positional arguments alone, so passing the record solely
  // by keyword ends here with a TypeError.
  if (nargs != 1) return type_error("expected one argument");
  // Read turns the Python argument into a C++ record and Make turns that into the returned object.
  // A failed read returns at once, so Make sees complete records. Both are template arguments,
  // which gives each pair a function of its own for the method table.
  KORVANE_TRY(auto record, Read(args[0]));
  return Make(std::move(record));
}

PyResult<PyObj> make_ref(api::CatalogRef r) { return refs::catalog_ref_into_pyobject(std::move(r)); }
// Takes the same dict as make_ref but drops the type, since the class to build already decides it.
PyResult<PyObj> make_branch(api::CatalogRef r) {
  return refs::branch_into_pyobject({std::move(r.name), std::move(r.hash)});
}
PyResult<PyObj> make_tag(api::CatalogRef r) { return refs::tag_into_pyobject({std::move(r.name), std::move(r.hash)}); }
PyResult<api::Namespace> namespace_record(PyObject* object) {
  KORVANE_TRY(std::string name, extract_text(object));
  return api::Namespace{std::move(name)};
}
PyResult<PyObj> make_timestamp(api::UtcDateTime t) { return datetime_from_timestamp(t); }
PyResult<api::Uuid> uuid_record(PyObject* object) {
  // The length check guards the fixed copy of 16 bytes below.
  if (!PyBytes_Check(object) || PyBytes_GET_SIZE(object) != 16) return type_error("16 bytes");
  api::Uuid id;
  std::memcpy(id.bytes.data(), PyBytes_AS_STRING(object), 16);
  return id;
}
PyResult<std::filesystem::path> path_record(PyObject* object) {
  // Takes bytes and not str, so a test can give a path that is not valid UTF-8. The length is
  // passed along, so the bytes are not cut at a zero byte.
  if (!PyBytes_Check(object)) return type_error("bytes");
  return std::filesystem::path(
      std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
}
PyResult<PyObj> make_path(std::filesystem::path p) { return path_to_pathlib(p); }
PyResult<PyObj> make_texts(std::vector<std::string> texts) { return new_list_of_strings(texts); }
// The reverse of instant: a pair such as (5, 7) has the same form on the way in and out. The casts
// are needed because Py_BuildValue takes variadic arguments, whose types must match the format
// exactly.
PyResult<PyObj> make_instant(api::UtcDateTime t) {
  return checked_value(Py_BuildValue("(LI)", static_cast<long long>(t.seconds), static_cast<unsigned>(t.nanos)));
}
PyResult<PyObj> make_catalog_ref(api::CatalogRef r) {
  // Gives (type number, name, hash). Each s# consumes a pointer and a length, and the length must
  // be a Py_ssize_t because variadic arguments are not converted.
  return checked_value(Py_BuildValue("(is#s#)", static_cast<int>(r.type), r.name.data(),
                                     static_cast<Py_ssize_t>(r.name.size()), r.hash.data(),
                                     static_cast<Py_ssize_t>(r.hash.size())));
}
PyResult<PyObj> make_text(std::string text) { return to_py(text); }
// (name, namespace or None)
PyResult<PyObj> make_table_name(table::TableName named) {
  KORVANE_TRY(PyObj name, to_py(named.name));
  // Starts as None and is replaced only when the name carries a namespace, so "no namespace"
  // reaches the test as None and not as an empty string.
  PyObj ns = PyObj::borrow(Py_None);
  if (named.namespace_) {
    KORVANE_TRY(PyObj text, to_py(*named.namespace_));
    ns = std::move(text);
  }
  // PyTuple_Pack takes references of its own, so name and ns can release theirs when the function
  // ends.
  PyObj pair = PyObj::steal(PyTuple_Pack(2, name.get(), ns.get()));
  if (!pair) return err(PyErr::fetch());
  return pair;
}
PyResult<PyObj> make_numbers(std::vector<std::uint8_t> values) {
  // Widened from 8 bits before conversion, so each enum value arrives in the list as an int.
  return new_list_of(values.size(), [&](std::size_t i) { return to_py(static_cast<std::int32_t>(values[i])); });
}
PyResult<PyObj> make_job_contexts(std::vector<jobs::JobContext> records) {
  return new_list_of_job_context(std::move(records));
}
PyResult<PyObj> make_page(std::vector<api::Commit> records) {
  // The whole page is converted before the list is made, so a commit that fails leaves no partial
  // list.
  KORVANE_TRY(std::vector<PyObj> objects, map_page_to_objects(std::move(records)));
  // Moves each object out of the vector, so an index can be used once; asking for it again would
  // give an emptied object.
  return new_list_of(objects.size(), [&](std::size_t i) { return PyResult<PyObj>(std::move(objects[i])); });
}
// Reads each item with the reader that make_commit uses, so the same dicts serve for single
// commits and for pages.
PyResult<std::vector<api::Commit>> commit_list(PyObject* object) { return items_as<api::Commit>(object, commit); }
PyResult<std::vector<jobs::JobContext>> job_context_list(PyObject* object) {
  return items_as<jobs::JobContext>(object, job_context);
}

// client_method_records(): every Client method's record, in the stubs'
// order, as dicts that scripts/gen_stubs.py renders into the stubs.
PyResult<PyObj> text_or_none(const char* text) {
  // A string_view must not be made from a null pointer, so null is answered first, as Python's
  // None.
  if (text == nullptr) return PyObj::borrow(Py_None);
  return to_py(std::string_view(text));
}

// Takes the result of a conversion and not a finished object, so callers can nest the conversion
// in the call and a failure comes back from here. PyDict_SetItemString adds its own reference, and
// value drops its own on return.
PyStatus set_item(const PyObj& dict, const char* key, PyResult<PyObj> value) {
  if (!value.ok()) return err(std::move(value).error());
  if (PyDict_SetItemString(dict.get(), key, value->get()) != 0) return err(PyErr::fetch());
  return {};
}

// The default as the stub writes it, or None for a required parameter.
PyResult<PyObj> default_text(const Default& fallback) {
  // The kinds Required and None must not be confused: a required parameter gives the Python object
  // None, while a default of None gives the string "None". A text default is written in quotes, so
  // main becomes "main" with the quotes included.
  switch (fallback.kind) {
    case Default::Required: return PyObj::borrow(Py_None);
    case Default::None: return to_py(std::string_view("None"));
    case Default::False: return to_py(std::string_view("False"));
    case Default::True: return to_py(std::string_view("True"));
    case Default::Text: return to_py("\"" + std::string(fallback.text) + "\"");
  }
  return PyObj::borrow(Py_None);
}

PyResult<PyObj> param_dict(const Param& p) {
  // Indexed by the parameter's passing value, so the order must follow that enum.
  static constexpr const char* passings[] = {"positional_only", "positional", "keyword_only"};
  PyObj dict = checked_value(PyDict_New());
  KORVANE_CHECK(set_item(dict, "name", text_or_none(p.name)));
  KORVANE_CHECK(set_item(dict, "passing", text_or_none(passings[p.passing])));
  KORVANE_CHECK(set_item(dict, "default", default_text(p.fallback)));
  // A type written on the parameter itself wins; otherwise the type is derived from its kind.
  KORVANE_CHECK(set_item(dict, "type", text_or_none(p.stub_type ? p.stub_type : stub_type(p.kind))));
  return dict;
}

PyResult<PyObj> record_dict(const MethodRecord& record) {
  PyObj dict = checked_value(PyDict_New());
  KORVANE_CHECK(set_item(dict, "name", text_or_none(record.name)));
  // The parameters keep the order of the record. A failure in one of them passes through
  // new_list_of and set_item and ends the whole dict.
  KORVANE_CHECK(set_item(
      dict, "params", new_list_of(record.params.size(), [&](std::size_t i) { return param_dict(record.params[i]); })));
  KORVANE_CHECK(set_item(dict, "returns", text_or_none(record.returns)));
  KORVANE_CHECK(set_item(dict, "yields", to_py(record.yields)));
  KORVANE_CHECK(set_item(dict, "stub_returns", text_or_none(record.stub_returns)));
  return dict;
}

constexpr ParamSpec kNoParams{"_korvane_testing", "client_method_records", {}, 0, 0, {}};

PyResult<PyObj> client_method_records_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The empty span matches kNoParams, which names no parameters and so needs no slots.
  KORVANE_CHECK(parse_fastcall(kNoParams, args, nargs, kwnames, std::span<PyObject*>{}));
  // Held in a local until the list is complete, because the lambda below reads the records by
  // reference.
  std::vector<MethodRecord> records = client_method_records();
  return new_list_of(records.size(), [&](std::size_t i) { return record_dict(records[i]); });
}

// Ties a Python name to a reader and a maker by instantiating make_hook for the pair. The reader's
// record type must be one the maker accepts, or the table does not compile.
#define HOOK(name, read, make) \
  {name, reinterpret_cast<PyCFunction>(&fastcall_entry<make_hook<read, make>>), METH_FASTCALL | METH_KEYWORDS, nullptr}

// Two sorts of rows share the macro. The make_ rows mostly pair a reader from this file with a
// constructor of result objects, while the extract_ rows pair an argument reader with a maker that
// turns its result back into plain Python values for comparison. The null entry ends the table.
PyMethodDef methods[] = {
    HOOK("make_ref", catalog_ref, make_ref),
    HOOK("make_branch", catalog_ref, make_branch),
    HOOK("make_tag", catalog_ref, make_tag),
    HOOK("make_namespace", namespace_record, create_object_of_namespace),
    HOOK("make_table", table, create_object_of_table),
    HOOK("make_commit", commit, create_object_of_commit),
    HOOK("make_commit_page", commit_list, make_page),
    HOOK("make_job", job, create_object_of_job),
    HOOK("make_job_context", job_context, create_object_of_job_context),
    HOOK("make_job_contexts", job_context_list, make_job_contexts),
    HOOK("make_job_log_event", log_event, create_object_of_job_log_event),
    HOOK("make_run_state", run_state, create_object_of_run_state),
    HOOK("make_table_data_import_state", import_state, create_object_of_table_data_import_state),
    HOOK("make_external_table_create_state", external_state, create_object_of_external_table_create_state),
    HOOK("make_info_state", info_state, create_object_of_info_state),
    HOOK("timestamp", instant, make_timestamp),
    HOOK("uuid", uuid_record, uuid_from_id),
    HOOK("path", path_record, make_path),
    HOOK("texts_from_sequence", extract_str_list, make_texts),
    HOOK("timestamp_from_datetime", timestamp_from_datetime, make_instant),
    HOOK("extract_catalog_ref", refs::extract_catalog_ref, make_catalog_ref),
    HOOK("extract_ref_or_str", refs::extract_ref_or_str, make_text),
    HOOK("extract_branch_or_str", refs::extract_branch_or_str, make_text),
    HOOK("extract_tag_or_str", refs::extract_tag_or_str, make_text),
    HOOK("extract_table_or_str", table::extract_table_or_str, make_table_name),
    HOOK("extract_namespace_or_str", extract_namespace_or_str, make_text),
    HOOK("extract_job_id", job::extract_job_id, make_text),
    HOOK("extract_job_ids", job::extract_job_ids, make_texts),
    HOOK("extract_job_kinds", job::extract_job_kinds, make_numbers),
    HOOK("extract_job_states", job::extract_job_states, make_numbers),
    {"client_method_records", reinterpret_cast<PyCFunction>(&fastcall_entry<client_method_records_hook>),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#undef HOOK

}  // namespace
}  // namespace korvane::python

// Returns the static array itself, which must stay alive as long as the functions made from it, so
// the caller neither frees nor copies it.
PyMethodDef* korvane_testing_records_methods() { return korvane::python::methods; }
