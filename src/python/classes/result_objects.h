// Records into new Python objects of the result classes, the enum members,
// and the conversions of nested records that the getters share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "api/types.h"
#include "jobs/job.h"
#include "python/capi/class_def.h"
#include "python/capi/pyerr.h"
#include "python/classes/records.h"
#include "python/classes/refs.h"
#include "python/capi/plain_values.h"

namespace korvane::python {

// Enum members: the one object per value, made on first lookup.
PyResult<PyObj> table_kind_member(api::TableKind kind);
namespace job {
PyResult<PyObj> job_kind_member(jobs::JobKind kind);
PyResult<PyObj> job_state_member(jobs::JobState state);
PyResult<PyObj> job_log_level_member(jobs::JobLogLevel level);
PyResult<PyObj> job_log_stream_member(jobs::JobLogStream stream);
}  // namespace job
// The value of a member of `cls`, or nothing when the object is none.
std::optional<std::uint8_t> enum_member_value(ClassDef& cls, PyObject* object);

// Each takes the record (moved in; released when the object cannot be made).
PyResult<PyObj> create_object_of_branch(api::Branch record);
PyResult<PyObj> create_object_of_tag(api::Tag record);
PyResult<PyObj> create_object_of_namespace(api::Namespace record);
PyResult<PyObj> create_object_of_table(api::Table record);
PyResult<PyObj> create_object_of_table_field(api::TableField record);
PyResult<PyObj> create_object_of_partition_field(api::PartitionField record);
PyResult<PyObj> create_object_of_commit(api::Commit record);
PyResult<PyObj> create_object_of_actor(api::Actor record);
PyResult<PyObj> create_object_of_job(jobs::Job record);
PyResult<PyObj> create_object_of_job_context(jobs::JobContext record);
PyResult<PyObj> create_object_of_job_log_event(jobs::JobLogEvent record);
PyResult<PyObj> create_object_of_dag_node(jobs::DAGNode record);
PyResult<PyObj> create_object_of_dag_edge(jobs::DAGEdge record);
PyResult<PyObj> create_object_of_info_state(jobs::InfoState record);
PyResult<PyObj> create_object_of_organization_info(jobs::OrganizationInfo record);
PyResult<PyObj> create_object_of_user_info(jobs::UserInfo record);
PyResult<PyObj> create_object_of_runner_node_info(jobs::RunnerNodeInfo record);
PyResult<PyObj> create_object_of_run_state(RunState record);
PyResult<PyObj> create_object_of_run_execution_context(RunExecutionContext record);
PyResult<PyObj> create_object_of_table_data_import_state(TableDataImportState record);
PyResult<PyObj> create_object_of_table_data_import_context(TableDataImportContext record);
PyResult<PyObj> create_object_of_external_table_create_state(ExternalTableCreateState record);
PyResult<PyObj> create_object_of_external_table_create_context(ExternalTableCreateContext record);

// Lists of new objects, one per record, in order.
PyResult<PyObj> new_list_of_actor(const std::vector<api::Actor>& records);
PyResult<PyObj> new_list_of_table_field(const std::vector<api::TableField>& records);
PyResult<PyObj> new_list_of_partition_field(const std::vector<api::PartitionField>& records);
PyResult<PyObj> new_list_of_dag_node(const std::vector<jobs::DAGNode>& records);
PyResult<PyObj> new_list_of_dag_edge(const std::vector<jobs::DAGEdge>& records);
PyResult<PyObj> new_list_of_job_log_event(const std::vector<jobs::JobLogEvent>& records);
PyResult<PyObj> new_list_of_job_context(std::vector<jobs::JobContext> records);
PyResult<PyObj> new_list_of_runner_node_info(const std::vector<jobs::RunnerNodeInfo>& records);

// One listing page as new objects, in order; on a failure the objects made
// so far and the records left are released.
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<api::Commit> records);
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<api::Namespace> records);
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<api::Branch> records);
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<api::Tag> records);
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<api::Table> records);
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<jobs::Job> records);

namespace job {
// The records of a job-context reply, in order.
std::vector<jobs::JobContext> job_contexts_from_messages(std::vector<grpc::helmsward::JobContext> messages);
// The user log lines among a log reply's runner events, in order; the other
// events are dropped.
std::vector<jobs::JobLogEvent> log_events_from_runner_events(std::vector<grpc::helmsward::RunnerEvent> events);
}  // namespace job

namespace table {
// A complete copy of a Table object's record.
PyResult<api::Table> extract_table(PyObject* object);
}  // namespace table

// Nested values of records, as the getters show them.
inline PyResult<PyObj> to_py(api::TableKind kind) { return table_kind_member(kind); }
inline PyResult<PyObj> to_py(jobs::JobKind kind) { return job::job_kind_member(kind); }
inline PyResult<PyObj> to_py(jobs::JobState state) { return job::job_state_member(state); }
inline PyResult<PyObj> to_py(jobs::JobLogLevel level) { return job::job_log_level_member(level); }
inline PyResult<PyObj> to_py(jobs::JobLogStream stream) { return job::job_log_stream_member(stream); }
inline PyResult<PyObj> to_py(RefType type) { return refs::ref_type_member(type); }
inline PyResult<PyObj> to_py(const api::CatalogRef& ref) {
  return refs::catalog_ref_into_pyobject(refs::clone_catalog_ref(ref));
}
inline PyResult<PyObj> to_py(const api::Actor& actor) { return create_object_of_actor(actor); }
inline PyResult<PyObj> to_py(const jobs::OrganizationInfo& r) { return create_object_of_organization_info(r); }
inline PyResult<PyObj> to_py(const jobs::UserInfo& r) { return create_object_of_user_info(r); }
inline PyResult<PyObj> to_py(const RunExecutionContext& r) { return create_object_of_run_execution_context(r); }
inline PyResult<PyObj> to_py(const TableDataImportContext& r) { return create_object_of_table_data_import_context(r); }
inline PyResult<PyObj> to_py(const ExternalTableCreateContext& r) {
  return create_object_of_external_table_create_context(r);
}
inline PyResult<PyObj> to_py(const std::vector<api::Actor>& v) { return new_list_of_actor(v); }
inline PyResult<PyObj> to_py(const std::vector<api::TableField>& v) { return new_list_of_table_field(v); }
inline PyResult<PyObj> to_py(const std::vector<api::PartitionField>& v) { return new_list_of_partition_field(v); }
inline PyResult<PyObj> to_py(const std::vector<jobs::DAGNode>& v) { return new_list_of_dag_node(v); }
inline PyResult<PyObj> to_py(const std::vector<jobs::DAGEdge>& v) { return new_list_of_dag_edge(v); }
inline PyResult<PyObj> to_py(const std::vector<jobs::JobLogEvent>& v) { return new_list_of_job_log_event(v); }
inline PyResult<PyObj> to_py(const std::vector<jobs::RunnerNodeInfo>& v) { return new_list_of_runner_node_info(v); }

// Declared after every overload above, which it must see.
template <class T>
PyResult<PyObj> to_py(const std::optional<T>& value) {
  if (!value) return PyObj::borrow(Py_None);
  return to_py(*value);
}

}  // namespace korvane::python
