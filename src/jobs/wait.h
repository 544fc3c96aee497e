// Following a submitted job on its event stream until it completes: the
// deadline that travels with the stream, the cancellation when it passes,
// and the job's outcome as every flow records it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "grpc/log_stream.h"
#include "grpc/status.h"

namespace korvane::vantrel {
class EndpointSlot;
}

namespace korvane::jobs {

namespace hw = grpc::helmsward;

// Success, or how the job ended otherwise.
using JobOutcome = Status<grpc::JobOutcomeError>;

// The text of the KorvaneJobError the wait ends with.
struct WaitError {
  std::string text;
};

// An event, the end of the stream (none), or the status it failed with.
using EventItem = grpc::EventItem;
using NextEvent = std::function<asio::awaitable<EventItem>()>;
using CancelJob = std::function<asio::awaitable<Status<grpc::CancelJobError>>()>;
// Gets every event but the job's own completion, in arrival order.
using EventHandler = std::function<void(hw::RunnerEvent&&)>;

// Reads `next` until the completion of `job_id` (returned), the end of the
// stream (none) or a failed item (its status), handing `handle` every other
// event. A completion that names another job is skipped with a WARN under
// `log_target`, since the stream may carry one; one without a job id is
// this job's. Every flow that waits on a job reads its stream here.
asio::awaitable<Result<std::optional<hw::JobCompleteEvent>, grpc::GrpcStatus>> follow_events(
    std::string_view log_target, const std::string& job_id, NextEvent next, const EventHandler& handle);

// The status of a stream that failed because the wait's deadline passed:
// the service ends the call with DEADLINE_EXCEEDED, the gRPC client with
// CANCELLED when the answer does not start in time. Either way the time is
// up, whatever the status says caused it.
bool deadline_passed(const grpc::GrpcStatus& status);

// follow_events for a job flow: the end of the stream without a completion
// is a failed job; when the deadline passes, the job is cancelled with
// `cancel`.
asio::awaitable<Result<JobOutcome, WaitError>> follow_job(const std::string& job_id, NextEvent next, CancelJob cancel,
                                                          const EventHandler& handle);

// Opens the job's event stream with `timeout` as its deadline and follows it;
// the output of the job's tasks is read through `endpoint`.
asio::awaitable<Result<JobOutcome, WaitError>> wait_for_job(grpc::JobServiceClient client,
                                                            std::shared_ptr<vantrel::EndpointSlot> endpoint,
                                                            std::string job_id, std::chrono::seconds timeout,
                                                            EventHandler handle);

struct OutcomeStatus {
  std::string status;                  // "SUCCESS", "FAILED", ...
  std::optional<std::string> message;  // absent on success
};

OutcomeStatus job_outcome_status(const JobOutcome& outcome);

// The job id of a submission answer; "response missing job ID" when it has
// none, an empty one included, since a wait on no job could only time out.
Result<std::string, WaitError> submitted_job_id(const std::optional<hw::JobResponseCommon>& common);

// The time-out of a job flow's or a query's wait: `client_timeout` in
// seconds when given and not 0, else 1800 seconds.
std::chrono::seconds wait_timeout(std::optional<std::uint64_t> client_timeout);

}  // namespace korvane::jobs
