// The submission requests of the job flows, built from the calls' options.
// An option left out (nullopt) is a field left off the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grpc/helmsward/messages.h"
#include "project/project.h"

namespace korvane::jobs {

namespace hw = grpc::helmsward;

// dry_run has three states: nullopt, true and false reach the request as 0, 1 and 2. Testing it
// only for truth would lose the difference between the first and the last.
struct RunOptions {
  std::optional<std::string> ref;
  std::optional<std::string> namespace_;
  std::optional<bool> dry_run;
  std::optional<std::string> transaction;
  std::optional<std::string> strict;
  std::optional<std::string> cache;
  std::optional<std::string> preview;
};

// "on", "off" or nothing; else "{name} must be 'on' or 'off'".
std::optional<std::string> parse_on_off_option(const char* name, const std::optional<std::string>& value);

// Only the project's id and name are read from `project`. The parameters are expected in their
// wire form already, as resolve_parameters returns them.
hw::CodeSnapshotRunRequest code_snapshot_run_request(hw::JobRequestCommon common, std::string archive,
                                                     const project::ProjectFile& project, RunOptions options,
                                                     std::vector<hw::Parameter> parameters);

// Creating a table takes a single search_uri, whereas ExternalTableOptions takes a list of
// patterns.
struct TableCreationOptions {
  std::string table;
  std::string search_uri;
  std::optional<std::string> branch;
  std::optional<std::string> namespace_;
  std::optional<std::string> partitioned_by;
  bool replace = false;
};

hw::TableCreatePlanRequest table_create_plan_request(hw::JobRequestCommon common, TableCreationOptions options);

hw::TableCreatePlanApplyRequest table_create_plan_apply_request(hw::JobRequestCommon common, std::string plan);

// The three flags are sent with whatever value they hold, so these defaults decide what a caller
// who sets none of them asks for.
struct ImportOptions {
  std::string table;
  std::string search_uri;
  std::optional<std::string> branch;
  std::optional<std::string> namespace_;
  bool import_duplicate_files = false;
  bool best_effort = false;
  bool continue_on_error = false;
  std::optional<std::string> preview;
};

hw::TableDataImportRequest table_data_import_request(hw::JobRequestCommon common, ImportOptions options);

// search_patterns may be empty; the request then carries an empty list, not a missing field.
struct ExternalTableOptions {
  std::string table;
  std::vector<std::string> search_patterns;
  std::optional<std::string> branch;
  std::optional<std::string> namespace_;
  bool overwrite = false;
};

hw::ExternalTableCreateRequest external_table_create_request(hw::JobRequestCommon common, ExternalTableOptions options);

}  // namespace korvane::jobs
