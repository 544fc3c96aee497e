// The job flows behind Client.run and the table-job methods, on the Python
// side: the arguments become the flow's options, its outcome the state object.
// Each takes the call without its service; the client's own is filled in.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "jobs/run_job.h"
#include "python/capi/pyerr.h"
#include "python/classes/plan_state.h"
#include "python/classes/client_record.h"

namespace korvane::python::job_flows {

// A RunState object.
PyResult<PyObj> run_code_snapshot(const ClientRecord& client, jobs::JobCall call, std::string project_dir,
                                  jobs::RunOptions options, jobs::RawParameters parameters);
// A TableCreatePlanState object.
PyResult<PyObj> plan_table_creation(const ClientRecord& client, jobs::JobCall call, jobs::TableCreationOptions options);
// Plans and applies; the plan's context names the table it created.
PyResult<TableCreatePlanContext> create_table(const ClientRecord& client, jobs::JobCall call,
                                              jobs::TableCreationOptions options);
// A TableCreatePlanApplyState object.
PyResult<PyObj> apply_table_creation_plan(const ClientRecord& client, jobs::JobCall call,
                                          std::variant<TableCreatePlanState, std::string> plan);
// A TableDataImportState object.
PyResult<PyObj> import_data(const ClientRecord& client, jobs::JobCall call, jobs::ImportOptions options);
// An ExternalTableCreateState object.
PyResult<PyObj> create_external_table(const ClientRecord& client, jobs::JobCall call,
                                      jobs::ExternalTableOptions options);

}  // namespace korvane::python::job_flows
