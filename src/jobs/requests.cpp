/*
 * Builds the submission messages for running a project and for creating, importing into or
 * registering tables. Each builder takes the common part and the options by value and moves them
 * into a new request, so it does no I/O and cannot report an error. Options the service can see as
 * absent are passed on as optionals, while others are flattened to an empty string or a number.
 * parse_on_off_option stands apart: the builders do not call it, so a value it would refuse passes
 * through them unchanged.
 */
#include "jobs/requests.h"

#include <fmt/format.h>

#include <utility>

namespace korvane::jobs {

// The result is an error text, not a parsed value: nullopt means the option is acceptable. The
// match is exact, so "On" and an empty string are both refused.
std::optional<std::string> parse_on_off_option(const char* name, const std::optional<std::string>& value) {
  if (!value || *value == "on" || *value == "off") return std::nullopt;
  return fmt::format("{} must be 'on' or 'off'", name);
}

hw::CodeSnapshotRunRequest code_snapshot_run_request(hw::JobRequestCommon common, std::string archive,
                                                     const project::ProjectFile& project, RunOptions options,
                                                     std::vector<hw::Parameter> parameters) {
  hw::CodeSnapshotRunRequest request;
  request.job_request_common = std::move(common);
  request.code_snapshot = std::move(archive);
  request.ref = std::move(options.ref);
  request.namespace_ = std::move(options.namespace_);
  // The service reads 0 as "not said", so false needs a value of its own.
  request.dry_run = !options.dry_run ? 0 : *options.dry_run ? 1 : 2;
  // For these four options an absent value and an explicit empty string give the same request,
  // unlike ref and namespace_, which stay optional.
  request.transaction = std::move(options.transaction).value_or("");
  request.strict = std::move(options.strict).value_or("");
  request.cache = std::move(options.cache).value_or("");
  request.preview = std::move(options.preview).value_or("");
  // The id and name come from the project file, not from the options; a project without a name
  // sends an empty one.
  request.project_id = project.project.id.hyphenated();
  request.parameters = std::move(parameters);
  request.project_name = project.project.name.value_or("");
  return request;
}

hw::TableCreatePlanRequest table_create_plan_request(hw::JobRequestCommon common, TableCreationOptions options) {
  hw::TableCreatePlanRequest request;
  request.job_request_common = std::move(common);
  request.branch_name = std::move(options.branch);
  request.table_name = std::move(options.table);
  request.namespace_ = std::move(options.namespace_);
  request.search_string = std::move(options.search_uri);
  request.table_replace = options.replace;
  request.table_partitioned_by = std::move(options.partitioned_by);
  return request;
}

// The plan is passed on as the caller gives it, with no parsing here.
hw::TableCreatePlanApplyRequest table_create_plan_apply_request(hw::JobRequestCommon common, std::string plan) {
  hw::TableCreatePlanApplyRequest request;
  request.job_request_common = std::move(common);
  request.plan = std::move(plan);
  return request;
}

hw::TableDataImportRequest table_data_import_request(hw::JobRequestCommon common, ImportOptions options) {
  hw::TableDataImportRequest request;
  request.job_request_common = std::move(common);
  request.branch_name = std::move(options.branch);
  request.table_name = std::move(options.table);
  request.namespace_ = std::move(options.namespace_);
  request.search_string = std::move(options.search_uri);
  // These flags are plain booleans, so a false is not told apart from an option the caller left
  // alone, as dry_run does for a run.
  request.import_duplicate_files = options.import_duplicate_files;
  request.best_effort = options.best_effort;
  request.continue_on_error = options.continue_on_error;
  request.preview = std::move(options.preview).value_or("");
  return request;
}

hw::ExternalTableCreateRequest external_table_create_request(hw::JobRequestCommon common,
                                                             ExternalTableOptions options) {
  hw::ExternalTableCreateRequest request;
  request.job_request_common = std::move(common);
  request.branch_name = std::move(options.branch);
  request.table_name = std::move(options.table);
  request.namespace_ = std::move(options.namespace_);
  // Always present, so that an empty list still reaches the service as one.
  request.search_patterns = hw::SearchPatternList{std::move(options.search_patterns)};
  request.overwrite = options.overwrite;
  return request;
}

}  // namespace korvane::jobs
