/*
 * Follows one job on its event stream and turns the way the stream ends into an outcome.
 * wait_for_job opens the stream and wraps it and the cancel call as callbacks, follow_job drives
 * them, and follow_events runs the read loop. Two layers of failure stay separate: a WaitError
 * when the waiting went wrong, and an error inside JobOutcome when the job itself did.
 */
#include "jobs/wait.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "core/timeouts.h"
#include "grpc/service_calls.h"
#include "jobs/event_stream.h"
#include "grpc/protobuf.h"

namespace korvane::jobs {
namespace {

constexpr std::string_view kTarget = "korvane::python::run";

}  // namespace

asio::awaitable<Result<std::optional<hw::JobCompleteEvent>, grpc::GrpcStatus>> follow_events(
    std::string_view log_target, const std::string& job_id, NextEvent next, const EventHandler& handle) {
  for (;;) {
    EventItem item = co_await next();
    if (!item.ok()) co_return err(std::move(item).error());
    if (!*item) co_return std::optional<hw::JobCompleteEvent>();
    hw::RunnerEvent event = std::move(**item);
    // `completion` points into `event`, so it is dealt with before the event is moved to the
    // handler. The handler runs inline, and the next item is not asked for until it returns.
    if (auto* completion = std::get_if<hw::JobCompleteEvent>(&event.event)) {
      if (completion->job_id.empty() || completion->job_id == job_id) co_return std::move(*completion);
      KORVANE_WARN(log_target, "skipping completion of another job", {"job_id", job_id},
                   {"completed_job_id", completion->job_id});
      continue;
    }
    handle(std::move(event));
  }
}

bool deadline_passed(const grpc::GrpcStatus& status) {
  return status.code == grpc::Code::Cancelled || status.code == grpc::Code::DeadlineExceeded;
}

asio::awaitable<Result<JobOutcome, WaitError>> follow_job(const std::string& job_id, NextEvent next, CancelJob cancel,
                                                          const EventHandler& handle) {
  // Items are traced before follow_events sorts them, so completions of other jobs show up too.
  // `next` and `job_id` are captured by reference, which holds because this frame outlasts the
  // awaited follow_events.
  NextEvent traced = [&]() -> asio::awaitable<EventItem> {
    EventItem item = co_await next();
    if (item.ok() && *item)
      KORVANE_TRACE(kTarget, "received runner event", {"job_id", job_id}, {"event", grpc::debug_text(**item)});
    co_return item;
  };
  auto end = co_await follow_events(kTarget, job_id, std::move(traced), handle);
  if (!end.ok()) {
    // Any other stream failure is reported without cancelling the job.
    if (!deadline_passed(end.error())) co_return err(WaitError{grpc::status_text(end.error())});
    KORVANE_ERROR(kTarget, "timeout reached, cancelling job", {"job_id", job_id});
    // The cancellation is awaited before the timeout is reported. If it fails, its text takes the
    // place of "client timed out", so the caller learns that the job may still be running.
    auto cancelled = co_await cancel();
    if (!cancelled.ok()) co_return err(WaitError{fmt::format("failed to cancel job: {}", cancelled.error().text())});
    co_return err(WaitError{"client timed out"});
  }
  if (!*end) {
    // Returned as a value and not as a WaitError, so a flow records an end status and message for
    // the job instead of failing itself.
    co_return JobOutcome(
        err(grpc::JobOutcomeError{grpc::JobOutcomeError::Kind::Failed, "stream ended without completion",
                                  grpc::JobOutcomeError::ErrorCode::Unspecified}));
  }
  co_return grpc::job_outcome(**end);
}

asio::awaitable<Result<JobOutcome, WaitError>> wait_for_job(grpc::JobServiceClient client,
                                                            std::shared_ptr<vantrel::EndpointSlot> endpoint,
                                                            std::string job_id, std::chrono::seconds timeout,
                                                            EventHandler handle) {
  KORVANE_INFO(kTarget, "running job", {"job_id", job_id});
  hw::SubscribeLogsRequest request;
  request.job_id = job_id;
  // The stream lives in this frame: leaving it, however, closes the call
  // and aborts the task-output transfers still running.
  auto stream = std::make_shared<JobEventStream>(
      subscribe_logs_stream(grpc::clone_job_service_client(client), std::move(request), timeout, std::move(endpoint)));
  // std::function needs a copyable callable, which the shared pointer provides: copies of `next`
  // all read from the one stream.
  NextEvent next = [stream]() { return stream->next(); };
  CancelJob cancel = [client, job_id]() { return grpc::cancel_job(client, job_id); };
  co_return co_await follow_job(job_id, std::move(next), std::move(cancel), handle);
}

OutcomeStatus job_outcome_status(const JobOutcome& outcome) {
  if (outcome.ok()) return {"SUCCESS", std::nullopt};
  return {std::string(outcome.error().status_name()), outcome.error().text()};
}

Result<std::string, WaitError> submitted_job_id(const std::optional<hw::JobResponseCommon>& common) {
  if (!common || common->job_id.empty()) return err(WaitError{"response missing job ID"});
  return common->job_id;
}

std::chrono::seconds wait_timeout(std::optional<std::uint64_t> client_timeout) {
  if (!client_timeout || *client_timeout == 0) return std::chrono::seconds(1800);
  return timeouts::seconds_from_u64(*client_timeout);
}

}  // namespace korvane::jobs
