// The system's job records, converted from the job service's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "grpc/helmsward/messages.h"
#include "project/zip_reader.h"

namespace korvane::jobs {

enum class JobKind : std::uint8_t {
  Unspecified = 0,
  Run = 1,
  Query = 2,
  ImportPlanCreate = 3,
  ImportPlanApply = 4,
  TablePlanCreate = 5,
  TablePlanCreateApply = 6,
  TableImport = 7,
};

enum class JobState : std::uint8_t {
  Unspecified = 0,
  NotStarted = 1,
  Running = 2,
  Complete = 3,
  Abort = 4,
  Fail = 5,
  Other = 6,
};

// "Unknown", "Run", ..., "TableImport"; "Unspecified", "Not Started", ...
std::string_view display_name(JobKind kind);
std::string_view display_name(JobState state);

// Case-insensitive, `_` read as `-`; errors "invalid job kind: {}" and
// "invalid job state: {}" with the text as given.
Result<JobKind, std::string> job_kind_from_str(std::string_view text);
Result<JobState, std::string> job_state_from_str(std::string_view text);

// An instant in UTC with its civil fields. `nanosecond` may reach
// 1,999,999,999 on a leap second (second 59).
struct DateTime {
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  std::int32_t year;
  std::uint8_t month, day, hour, minute, second;
};

// Absent when the date cannot be represented or the nanoseconds are invalid.
std::optional<DateTime> date_time_from_timestamp(std::int64_t seconds, std::int32_t nanos);

struct Job {
  std::string id;
  JobKind kind = JobKind::Unspecified;
  JobState status = JobState::Unspecified;
  std::string user;
  std::string runner;
  std::optional<DateTime> created_at;
  std::optional<DateTime> started_at;
  std::optional<DateTime> finished_at;
  std::optional<std::string> error_message;
  std::string human_readable_status;
};

Job job_from_proto(grpc::helmsward::JobInfo info);

enum class JobLogLevel : std::uint8_t { Error = 0, Warn = 1, Debug = 2, Info = 3, Trace = 4 };
enum class JobLogStream : std::uint8_t { Stdout = 0, Stderr = 1 };

struct JobLogEvent {
  std::string message;
  JobLogLevel level;
  JobLogStream stream;
};

// Errors: "not a user log", "invalid OutputStream: UNSPECIFIED",
// "invalid OutputStream: {}", "invalid LogLevel: UNSPECIFIED", "invalid LogLevel: {}".
Result<JobLogEvent, std::string> log_event_from_proto(grpc::helmsward::RuntimeLogEvent event);

// The user log lines among the events, in order; the others are dropped.
std::vector<JobLogEvent> user_logs(std::vector<grpc::helmsward::RunnerEvent>&& events);

struct DAGNode {
  std::string id;
  std::string name;
};

struct DAGEdge {
  std::optional<std::string> source_model;
  std::string destination_model;
};

struct JobContext {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> ref;  // never empty
  std::optional<std::string> tx_ref;
  std::vector<DAGNode> dag_nodes;
  std::vector<DAGEdge> dag_edges;
  std::vector<JobLogEvent> logs;
  std::optional<std::string> error_message;
  std::optional<std::string> sql_query;
  std::unordered_map<std::string, std::string> snapshot_dict;
};

JobContext job_context_from_proto(grpc::helmsward::JobContext context);

// What a snapshot may inflate to. The reply that carries it is at most 4 MiB
// (grpc/channel.h), and source text deflates a few times over, so an honest
// snapshot stays far below either figure, while a bomb (deflate reaches
// about 1000 times) meets the ratio first.
inline constexpr project::InflateBound kSnapshotBound{256u << 20, 100, 1u << 20};

// Entry name to text of every file of a zip archive; empty when the archive
// or any of its entries cannot be read as text, or when it inflates past
// kSnapshotBound, which a WARN event naming the job reports.
std::unordered_map<std::string, std::string> read_snapshot_zip(std::string_view zip, std::string_view job_id);

struct OrganizationInfo {
  std::string id, name, slug;
  std::optional<std::string> default_parameter_secret_key;
  std::optional<std::string> default_parameter_secret_public_key;
};

struct UserInfo {
  std::string id, username, first_name, last_name;
};

struct RunnerNodeInfo {
  std::string hostname;
};

struct InfoState {
  std::string client_version;
  std::optional<OrganizationInfo> organization;
  std::optional<UserInfo> user;
  std::vector<RunnerNodeInfo> runners;
};

InfoState info_from_response(grpc::helmsward::GetKorvaneInfoResponse response);

}  // namespace korvane::jobs
