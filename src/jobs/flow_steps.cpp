/*
 * Folds runner events, one per call, into the progress of a pipeline run or of a table plan.
 * Events of other kinds leave the progress as it was. finish_plan() belongs after the last plan
 * event, because it fills in an error only where the events left none.
 */
#include "jobs/flow_steps.h"

#include <variant>

namespace korvane::jobs {
namespace {

// Log lines of any other type are the service's own, not the user's.
constexpr std::int32_t kUserLogType = 2;

// A timestamp that is absent or does not convert keeps the task's earlier entry; a later valid one
// replaces it.
void record_time(std::unordered_map<std::string, DateTime>& times, const std::string& task_id,
                 const std::optional<hw::Timestamp>& timestamp) {
  if (!timestamp) return;
  auto instant = date_time_from_timestamp(timestamp->seconds, timestamp->nanos);
  if (instant) times.insert_or_assign(task_id, *instant);
}

}  // namespace

void on_run_event(RunProgress& progress, hw::RunnerEvent&& event) {
  if (auto* start = std::get_if<hw::TaskStartEvent>(&event.event)) {
    record_time(progress.tasks_started, start->task_id, start->timestamp);
  } else if (auto* stop = std::get_if<hw::TaskCompleteEvent>(&event.event)) {
    record_time(progress.tasks_stopped, stop->task_id, stop->timestamp);
  } else if (auto* log = std::get_if<hw::RuntimeLogEvent>(&event.event)) {
    if (static_cast<std::int32_t>(log->type) != kUserLogType) return;
    auto line = log_event_from_proto(std::move(*log));
    if (line.ok()) progress.user_logs.push_back(std::move(line).value());
  }
}

void on_plan_event(PlanProgress& progress, hw::RunnerEvent&& event) {
  auto* done = std::get_if<hw::TableCreatePlanDoneEvent>(&event.event);
  if (done == nullptr) return;
  // An empty message keeps the error of an earlier event, while the fields below are overwritten
  // each time.
  if (!done->error_message.empty()) progress.error = std::move(done->error_message);
  progress.plan = std::move(done->plan_as_yaml);
  progress.can_auto_apply = done->can_auto_apply;
  progress.files_to_be_imported = std::move(done->files_to_be_imported);
}

void finish_plan(PlanProgress& progress, const OutcomeStatus& outcome) {
  if (outcome.message && !progress.error) progress.error = outcome.message;
  // Without a plan there is nothing to conflict, so no error is made up here.
  if (!progress.error && !progress.can_auto_apply && progress.plan) progress.error = std::string(kPlanConflicts);
}

}  // namespace korvane::jobs
