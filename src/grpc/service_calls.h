// The job-service calls, each an awaitable to hand to runtime::run_blocking
// (with the interpreter lock released around it); their errors are the
// call's GrpcStatus, or CancelJobError for a cancellation.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/status.h"
#include "grpc/helmsward/messages.h"
#include "grpc/unary.h"

namespace korvane::grpc {

// ---- calls ----

asio::awaitable<Result<helmsward::GetKorvaneInfoResponse, GrpcStatus>> get_korvane_info(
    JobServiceClient client, std::optional<std::chrono::seconds> deadline);

asio::awaitable<Result<helmsward::GetJobsResponse, GrpcStatus>> get_jobs(JobServiceClient client,
                                                                         helmsward::GetJobsRequest request,
                                                                         std::chrono::seconds deadline);

asio::awaitable<Result<helmsward::GetLogsResponse, GrpcStatus>> get_logs(JobServiceClient client,
                                                                         helmsward::GetLogsRequest request,
                                                                         std::chrono::seconds deadline);

asio::awaitable<Result<helmsward::GetJobContextResponse, GrpcStatus>> get_job_context(
    JobServiceClient client, helmsward::GetJobContextRequest request, std::chrono::seconds deadline);

// Sends CancelJob with the client's time-out as its deadline, so that a
// service that never answers cannot hold the caller for ever.
asio::awaitable<Status<CancelJobError>> cancel_job(JobServiceClient client, std::string job_id);

asio::awaitable<Result<helmsward::TableCreatePlanApplyResponse, GrpcStatus>> table_create_plan_apply(
    JobServiceClient client, helmsward::TableCreatePlanApplyRequest request,
    std::optional<std::chrono::seconds> deadline);

}  // namespace korvane::grpc
