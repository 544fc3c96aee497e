/*
 * Offers the job service's calls as coroutines over the shared unary helper. Apart from
 * cancel_job, each passes its method name, request and deadline on and returns the helper's result
 * unchanged. cancel_job also folds the status inside the response into its error type. Clients and
 * requests are taken by value, so the coroutine's frame owns them while it is suspended.
 */
#include "grpc/service_calls.h"

namespace korvane::grpc {

// The request carries no arguments, so it is built here; an absent deadline is handed on as
// absent.
asio::awaitable<Result<helmsward::GetKorvaneInfoResponse, GrpcStatus>> get_korvane_info(
    JobServiceClient client, std::optional<std::chrono::seconds> deadline) {
  helmsward::GetKorvaneInfoRequest request;
  co_return co_await unary<helmsward::GetKorvaneInfoResponse>(std::move(client), "GetKorvaneInfo", std::move(request),
                                                              deadline);
}

asio::awaitable<Result<helmsward::GetJobsResponse, GrpcStatus>> get_jobs(JobServiceClient client,
                                                                         helmsward::GetJobsRequest request,
                                                                         std::chrono::seconds deadline) {
  co_return co_await unary<helmsward::GetJobsResponse>(std::move(client), "GetJobs", std::move(request), deadline);
}

asio::awaitable<Result<helmsward::GetLogsResponse, GrpcStatus>> get_logs(JobServiceClient client,
                                                                         helmsward::GetLogsRequest request,
                                                                         std::chrono::seconds deadline) {
  co_return co_await unary<helmsward::GetLogsResponse>(std::move(client), "GetLogs", std::move(request), deadline);
}

asio::awaitable<Result<helmsward::GetJobContextResponse, GrpcStatus>> get_job_context(
    JobServiceClient client, helmsward::GetJobContextRequest request, std::chrono::seconds deadline) {
  co_return co_await unary<helmsward::GetJobContextResponse>(std::move(client), "GetJobContext", std::move(request),
                                                             deadline);
}

// Succeeds just when the service answers Cancelled; every other outcome becomes a CancelJobError
// whose kind tells them apart.
asio::awaitable<Status<CancelJobError>> cancel_job(JobServiceClient client, std::string job_id) {
  helmsward::CancelJobRequest request;
  request.job.emplace().job_id = std::move(job_id);
  // Read before the call because client is moved in the same argument list, whose evaluation order
  // is unspecified.
  auto deadline = client.timeout();
  auto response =
      co_await unary<helmsward::CancelJobResponse>(std::move(client), "CancelJob", std::move(request), deadline);
  using K = CancelJobError::Kind;
  // The call itself failed, so there is no response to look at and the gRPC status is kept in the
  // error.
  if (!response.ok()) co_return err(CancelJobError{K::Transport, std::move(response).error(), {}});
  switch (response->status) {
    case helmsward::CancelJobStatus::Cancelled: co_return Status<CancelJobError>{};
    case helmsward::CancelJobStatus::Failed: co_return err(CancelJobError{K::Failed, {}, std::move(response->message)});
    // Catches every other status, including numbers the enum does not list, since the decoder
    // keeps those.
    default: co_return err(CancelJobError{K::Unknown, {}, std::move(response->message)});
  }
}

asio::awaitable<Result<helmsward::TableCreatePlanApplyResponse, GrpcStatus>> table_create_plan_apply(
    JobServiceClient client, helmsward::TableCreatePlanApplyRequest request,
    std::optional<std::chrono::seconds> deadline) {
  co_return co_await unary<helmsward::TableCreatePlanApplyResponse>(std::move(client), "TableCreatePlanApply",
                                                                    std::move(request), deadline);
}

}  // namespace korvane::grpc
