// The job flows behind Client.run and the table-job methods: each submits
// one job, follows it unless told to detach, and returns its state object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jobs/parameters.h"
#include "jobs/requests.h"
#include "python/capi/error.h"
#include "python/classes/plan_state.h"
#include "python/client/client.h"

namespace korvane::python {

// What every job call takes besides its own options.
struct JobCall {
  std::map<std::string, std::string> args;
  std::optional<std::int64_t> priority;
  std::optional<std::int64_t> client_timeout;
  bool detach = false;
};

namespace run {

struct RunCall {
  std::string project_dir;
  korvane::jobs::RunOptions options;
  korvane::jobs::RawParameters parameters;
  JobCall job;
};

// A RunState object.
PyResult<PyObj> run_project(const ClientRecord& client, RunCall call);

}  // namespace run

namespace table {

// A TableCreatePlanState object.
PyResult<PyObj> plan_table_creation(const ClientRecord& client, korvane::jobs::TableCreationOptions options,
                                    JobCall job);
// Plans and applies; the plan's context names the table it created.
PyResult<TableCreatePlanContext> create_table(const ClientRecord& client, korvane::jobs::TableCreationOptions options,
                                              JobCall job);
// A TableCreatePlanApplyState object.
PyResult<PyObj> apply_table_creation_plan(const ClientRecord& client,
                                          std::variant<TableCreatePlanState, std::string> plan, JobCall job);
// A TableDataImportState object.
PyResult<PyObj> import_data(const ClientRecord& client, korvane::jobs::ImportOptions options, JobCall job);
// An ExternalTableCreateState object.
PyResult<PyObj> create_external_table(const ClientRecord& client, korvane::jobs::ExternalTableOptions options,
                                      JobCall job);

}  // namespace table

}  // namespace korvane::python
