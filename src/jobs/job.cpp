/*
 * Turns the job service's messages into the plain records of jobs/job.h, and reads and prints the
 * names of job kinds and states. The converters move strings out of the message they are given
 * rather than copying them. Numbers outside the known range are treated in two ways: a job's kind
 * or state falls back to Unspecified, while a log line with a bad stream or level is refused and
 * then dropped by user_logs. job_context_from_proto has the longest path: it runs user_logs over
 * the events and read_snapshot_zip over the code snapshot.
 */
#include "jobs/job.h"

#include <fmt/format.h>

#include <array>

#include "core/ascii.h"
#include "core/civil_date.h"
#include "core/log.h"
#include "core/quoted.h"
#include "project/zip_reader.h"

namespace korvane::jobs {
namespace {

constexpr std::string_view kSnapshotTarget = "korvane::grpc::job";

// Indexed by the JobKind value, so the order must follow the enum: 7 gives "TableImport". A new
// kind also needs a name in job_kind_from_str and a higher limit in job_from_proto.
constexpr std::array<std::string_view, 8> kKindNames = {
    "Unknown",    "Run", "Query", "ImportPlanCreate", "ImportPlanApply", "TablePlanCreate", "TablePlanCreateApply",
    "TableImport"};
// Indexed by the JobState value; the limit of 7 in job_from_proto is this array's size.
constexpr std::array<std::string_view, 7> kStateNames = {"Unspecified", "Not Started", "Running", "Complete",
                                                         "Abort",       "Fail",        "Other"};

// Brings text to the spelling the name tables use: "Table_Data_Import" becomes
// "table-data-import". Spaces are kept.
std::string normalised(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii::to_lower(c);
    if (c == '_') c = '-';
  }
  return out;
}

// The value whose name matches the normalised text; the error names the text as given.
template <class T, std::size_t N>
Result<T, std::string> lookup(const std::array<std::pair<std::string_view, T>, N>& names, std::string_view text,
                              std::string_view what) {
  std::string n = normalised(text);
  for (const auto& [name, value] : names) {
    if (n == name) return value;
  }
  return err(fmt::format("invalid job {}: {}", what, text));
}

std::optional<DateTime> timestamp(const std::optional<grpc::helmsward::Timestamp>& ts) {
  if (!ts) return std::nullopt;
  return date_time_from_timestamp(ts->seconds, ts->nanos);
}

}  // namespace

// There is no bounds check, so the value must be a declared enumerator. job_from_proto ensures
// that for numbers off the wire.
std::string_view display_name(JobKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view display_name(JobState state) { return kStateNames[static_cast<std::size_t>(state)]; }

Result<JobKind, std::string> job_kind_from_str(std::string_view text) {
  // Entries must be lower case with '-' for '_', since only the input is normalised. The size must
  // equal the number of entries: a spare slot would hold an empty name and so match an empty text.
  static const std::array<std::pair<std::string_view, JobKind>, 17> kNames = {{
      {"unknown", JobKind::Unspecified},
      {"unspecified", JobKind::Unspecified},
      {"run", JobKind::Run},
      {"codesnapshotrun", JobKind::Run},
      {"code-snapshot-run", JobKind::Run},
      {"query", JobKind::Query},
      {"importplancreate", JobKind::ImportPlanCreate},
      {"import-plan-create", JobKind::ImportPlanCreate},
      {"importplanapply", JobKind::ImportPlanApply},
      {"import-plan-apply", JobKind::ImportPlanApply},
      {"tableplancreate", JobKind::TablePlanCreate},
      {"table-plan-create", JobKind::TablePlanCreate},
      {"tableplancreateapply", JobKind::TablePlanCreateApply},
      {"table-plan-create-apply", JobKind::TablePlanCreateApply},
      {"tableimport", JobKind::TableImport},
      {"table-import", JobKind::TableImport},
      {"table-data-import", JobKind::TableImport},
  }};
  return lookup(kNames, text, "kind");
}

Result<JobState, std::string> job_state_from_str(std::string_view text) {
  // "not started" with a space is listed because the display name "Not Started" normalises to it,
  // which lets display names be parsed back.
  static const std::array<std::pair<std::string_view, JobState>, 8> kNames = {{
      {"unspecified", JobState::Unspecified},
      {"not-started", JobState::NotStarted},
      {"not started", JobState::NotStarted},
      {"running", JobState::Running},
      {"complete", JobState::Complete},
      {"abort", JobState::Abort},
      {"fail", JobState::Fail},
      {"other", JobState::Other},
  }};
  return lookup(kNames, text, "state");
}

// Splits the seconds into a day number, which gives the date, and a second within that day, which
// gives the time.
std::optional<DateTime> date_time_from_timestamp(std::int64_t seconds, std::int32_t nanos) {
  std::int64_t day = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder. For -1
  // the day is 0 and the remainder -1; the correction gives day -1 and second 86399, which is
  // 23:59:59 on 31 December 1969.
  if (second_of_day < 0) {
    second_of_day += 86400;
    day -= 1;
  }
  const auto date = civil::record_date_from_days(day);
  if (!date) return std::nullopt;
  // A negative count wraps to at least 2,147,483,648 here, so the next check refuses it along with
  // the values that are too large.
  auto ns = static_cast<std::uint32_t>(nanos);
  if (ns >= 2'000'000'000u) return std::nullopt;
  // A count of a full second or more stands for a leap second, which is accepted only at second
  // 59: 1,500,000,000 passes at 12:00:59 and fails at 12:00:58.
  if (ns >= 1'000'000'000u && second_of_day % 60 != 59) return std::nullopt;
  DateTime out{};
  out.year = static_cast<std::int32_t>(date->year);
  out.month = static_cast<std::uint8_t>(date->month);
  out.day = static_cast<std::uint8_t>(date->day);
  out.unix_seconds = seconds;
  out.nanosecond = ns;
  out.hour = static_cast<std::uint8_t>(second_of_day / 3600);
  out.minute = static_cast<std::uint8_t>(second_of_day / 60 % 60);
  out.second = static_cast<std::uint8_t>(second_of_day % 60);
  return out;
}

Job job_from_proto(grpc::helmsward::JobInfo info) {
  Job job;
  job.id = std::move(info.id);
  job.human_readable_status = std::move(info.human_readable_status);
  job.user = std::move(info.user);
  job.runner = std::move(info.runner);
  job.error_message = std::move(info.error_message);
  // The unsigned cast turns a negative number into a large one, so one comparison covers both ends
  // of the range before the cast to the enum.
  auto status = static_cast<std::uint32_t>(info.status);
  job.status = status < 7 ? static_cast<JobState>(status) : JobState::Unspecified;
  auto kind = static_cast<std::uint32_t>(info.kind_type);
  job.kind = kind < 8 ? static_cast<JobKind>(kind) : JobKind::Unspecified;
  job.created_at = timestamp(info.created_at);
  job.started_at = timestamp(info.started_at);
  job.finished_at = timestamp(info.finished_at);
  return job;
}

// Checks the type, then the stream, then the level, and reports the first that fails. Zero has its
// own text, and other bad numbers are printed signed, as received.
Result<JobLogEvent, std::string> log_event_from_proto(grpc::helmsward::RuntimeLogEvent event) {
  if (event.type != grpc::helmsward::LogType::User) return err(std::string("not a user log"));
  auto stream = static_cast<std::int32_t>(event.output_stream);
  if (stream == 0) return err(std::string("invalid OutputStream: UNSPECIFIED"));
  if (static_cast<std::uint32_t>(stream) >= 3) return err(fmt::format("invalid OutputStream: {}", stream));
  auto level = static_cast<std::int32_t>(event.level);
  if (level == 0) return err(std::string("invalid LogLevel: UNSPECIFIED"));
  if (static_cast<std::uint32_t>(level) >= 6) return err(fmt::format("invalid LogLevel: {}", level));
  // The wire enums keep 0 for unspecified and ours start at 0, hence the shift by one: stream 2
  // becomes Stderr (1) and level 5 becomes Trace (4).
  return JobLogEvent{std::move(event.msg), static_cast<JobLogLevel>(level - 1), static_cast<JobLogStream>(stream - 1)};
}

std::vector<JobLogEvent> user_logs(std::vector<grpc::helmsward::RunnerEvent>&& events) {
  std::vector<JobLogEvent> out;
  for (auto& e : events) {
    auto* log = std::get_if<grpc::helmsward::RuntimeLogEvent>(&e.event);
    if (log == nullptr) continue;
    auto converted = log_event_from_proto(std::move(*log));
    // A refused line is skipped without a report, so one bad event does not cost the job its other
    // logs.
    if (converted.ok()) out.push_back(std::move(*converted));
  }
  return out;
}

std::unordered_map<std::string, std::string> read_snapshot_zip(std::string_view bytes, std::string_view job_id) {
  std::unordered_map<std::string, std::string> files;
  if (bytes.empty()) return files;
  auto entries = project::read_zip(bytes, kSnapshotBound);
  // Only the exceeded bound is logged; any other read error gives an empty map silently.
  if (!entries) {
    if (entries.error() == project::ZipError::PastBound) {
      KORVANE_WARN(kSnapshotTarget, "code snapshot inflates past its bound; it is left empty",
                   {"job_id", std::string(job_id)},
                   {"bound", fmt::format("{} MiB, or {} times the archive's {} bytes", kSnapshotBound.max_bytes >> 20,
                                         kSnapshotBound.max_ratio, bytes.size())});
    }
    return files;
  }
  for (auto& entry : *entries) {
    // One entry that is not UTF-8 discards the whole snapshot, including files already collected,
    // so a caller never gets a partial set.
    if (!is_utf8(entry.content)) return {};
    // When the archive repeats a name, the later entry wins.
    files.insert_or_assign(std::move(entry.name), std::move(entry.content));
  }
  return files;
}

JobContext job_context_from_proto(grpc::helmsward::JobContext context) {
  JobContext out;
  out.id = std::move(context.job_id);
  out.project_id = std::move(context.project_id);
  out.project_name = std::move(context.project_name);
  // An empty ref is treated as absent, which keeps the promise in JobContext that ref is never
  // empty.
  if (context.ref && !context.ref->empty()) out.ref = std::move(context.ref);
  if (context.transaction_branch) out.tx_ref = std::move(context.transaction_branch->name);
  out.logs = user_logs(std::move(context.job_events));
  for (auto& m : context.models) out.dag_nodes.push_back({std::move(m.model_id), std::move(m.model_name)});
  for (auto& e : context.model_deps) out.dag_edges.push_back({std::move(e.source_id), std::move(e.destination_id)});
  out.error_message = std::move(context.error_message);
  out.sql_query = std::move(context.sql_query);
  // Uses out.id because context.job_id was moved from above; the id must therefore be set before
  // this line.
  if (context.code_snapshot) out.snapshot_dict = read_snapshot_zip(*context.code_snapshot, out.id);
  return out;
}

InfoState info_from_response(grpc::helmsward::GetKorvaneInfoResponse response) {
  InfoState out;
  out.client_version = std::move(response.client_version);
  // Bound by reference so that the fields are moved out of the response itself. A missing
  // organisation or user stays absent in the result.
  if (auto& o = response.organization_info) {
    out.organization =
        OrganizationInfo{std::move(o->id), std::move(o->name), std::move(o->slug),
                         std::move(o->default_parameter_secret_key), std::move(o->default_parameter_secret_public_key)};
  }
  if (auto& u = response.user_info) {
    out.user = UserInfo{std::move(u->id), std::move(u->username), std::move(u->first_name), std::move(u->last_name)};
  }
  for (auto& r : response.runners) out.runners.push_back({std::move(r.hostname)});
  return out;
}

}  // namespace korvane::jobs
