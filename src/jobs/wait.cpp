#include "jobs/wait.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "core/timeouts.h"
#include "grpc/client.h"
#include "jobs/event_stream.h"
#include "grpc/wire.h"

namespace korvane::jobs {
namespace {

constexpr std::string_view kTarget = "korvane::python::run";

}  // namespace

asio::awaitable<Result<JobOutcome, WaitError>> follow_job(const std::string& job_id, NextEvent next, CancelJob cancel,
                                                          const EventHandler& handle) {
  for (;;) {
    EventItem item = co_await next();
    if (!item.ok()) {
      grpc::GrpcStatus status = std::move(item).error();
      // The service ends the call with DEADLINE_EXCEEDED; the gRPC client
      // with CANCELLED when the answer does not start in time. Either way
      // the time is up, whatever the status says caused it.
      if (status.code == grpc::Code::Cancelled || status.code == grpc::Code::DeadlineExceeded) {
        KORVANE_ERROR(kTarget, "timeout reached, cancelling job", {"job_id", job_id});
        auto cancelled = co_await cancel();
        if (!cancelled.ok())
          co_return err(WaitError{fmt::format("failed to cancel job: {}", cancelled.error().text())});
        co_return err(WaitError{"client timed out"});
      }
      co_return err(WaitError{grpc::status_text(status)});
    }
    if (!*item) {
      co_return JobOutcome(
          err(grpc::JobOutcomeError{grpc::JobOutcomeError::Kind::Failed, "stream ended without completion",
                                    grpc::JobOutcomeError::ErrorCode::Unspecified}));
    }
    hw::RunnerEvent event = std::move(**item);
    KORVANE_TRACE(kTarget, "received runner event", {"job_id", job_id}, {"event", grpc::debug_text(event)});
    if (auto* completion = std::get_if<hw::JobCompleteEvent>(&event.event)) {
      // A stream that carries another job's completion must not end this
      // wait; services that leave the id out mean this job.
      if (!completion->job_id.empty() && completion->job_id != job_id) {
        KORVANE_WARN(kTarget, "skipping completion of another job", {"job_id", job_id},
                     {"completed_job_id", completion->job_id});
        continue;
      }
      co_return grpc::job_outcome(*completion);
    }
    handle(std::move(event));
  }
}

asio::awaitable<Result<JobOutcome, WaitError>> wait_for_job(grpc::JobServiceClient client,
                                                            std::shared_ptr<vantrel::SharedEndpoint> endpoint,
                                                            std::string job_id, std::chrono::seconds timeout,
                                                            EventHandler handle) {
  KORVANE_INFO(kTarget, "running job", {"job_id", job_id});
  hw::SubscribeLogsRequest request;
  request.job_id = job_id;
  // The stream lives in this frame: leaving it, however, closes the call
  // and aborts the task-output transfers still running.
  auto stream = std::make_shared<JobEventStream>(
      subscribe_logs(grpc::clone_job_service_client(client), std::move(request), timeout, std::move(endpoint)));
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

std::chrono::seconds wait_timeout(std::optional<std::int64_t> client_timeout) {
  if (!client_timeout || *client_timeout <= 0) return std::chrono::seconds(1800);
  return std::chrono::seconds(*client_timeout);
}

}  // namespace korvane::jobs
