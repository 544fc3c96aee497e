// The records that Python objects of the result classes own. Each object owns
// a copy; records are never changed once moved into an object. The catalog
// and job records are the plain C++ ones of their areas; the job states are
// defined here, since only their Python classes show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/types.h"
#include "jobs/job.h"

namespace korvane::python {

using RefType = api::RefType;

// Ref, Branch, Tag, DetachedRef (a detached ref has an empty name). The class
// of an object follows `type`.
struct RefRecord {
  std::string name;
  std::string hash;
  RefType type;
};

using NamespaceRecord = api::Namespace;
using TableRecord = api::Table;
using JobRecord = jobs::Job;

// Enum classes hold their member number.
struct EnumRecord {
  std::uint8_t value;
};

using Timestamp = jobs::DateTime;
using TimestampMap = std::unordered_map<std::string, Timestamp>;

struct RunExecutionContext {
  std::string snapshot_id;
  std::string snapshot_uri;
  std::string project_dir;
  std::string ref;
  std::string namespace_;
  bool dry_run = false;
  std::string transaction;
  std::string strict;
  std::string cache;
  std::string preview;
  bool debug = false;
  bool detach = false;
};

struct RunState {
  std::optional<std::string> job_id;
  RunExecutionContext ctx;
  std::vector<jobs::JobLogEvent> user_logs;
  TimestampMap tasks_started;
  TimestampMap tasks_stopped;
  std::optional<std::string> job_status;
  std::int64_t started_at_ns = 0;
  std::optional<std::int64_t> ended_at_ns;
  std::optional<std::string> error;
};

struct TableDataImportContext {
  std::string branch_name;
  std::string table_name;
  std::string namespace_;
  std::string search_string;
  bool import_duplicate_files = false;
  bool best_effort = false;
  bool continue_on_error = false;
  std::optional<std::string> transformation_query;
  std::string preview;
};

struct TableDataImportState {
  std::optional<std::string> job_id;
  TableDataImportContext ctx;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
};

struct ExternalTableCreateContext {
  std::string branch_name;
  std::string table_name;
  std::string namespace_;
};

struct ExternalTableCreateState {
  std::optional<std::string> job_id;
  ExternalTableCreateContext ctx;
  std::optional<std::string> job_status;
  std::optional<std::string> error;
};

}  // namespace korvane::python
