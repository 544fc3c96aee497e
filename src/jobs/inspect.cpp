/*
 * Coroutines that query the job service and cancel jobs. Each builds its request, awaits one call
 * on the client it was given and converts the answer into this namespace's types. A failed call
 * comes back as a MethodError holding the status text. Listing goes page by page: the token
 * returned in one JobsPage is what the caller passes in to get the next.
 */
#include "jobs/inspect.h"

#include <fmt/format.h>

#include "grpc/service_calls.h"

namespace korvane::jobs {
namespace {

MethodError from_status(const grpc::GrpcStatus& status) { return MethodError{grpc::status_text(status)}; }

}  // namespace

asio::awaitable<Result<InfoState, MethodError>> info(grpc::JobServiceClient client,
                                                     std::optional<std::chrono::seconds> client_timeout) {
  // Read in a statement of its own, before the client is moved into the call: arguments of one
  // call have no fixed order of evaluation, so reading it there could touch a moved-from client.
  // The other functions that use client.timeout() keep the same order.
  auto deadline = client_timeout.value_or(client.timeout());
  auto response = co_await grpc::get_korvane_info(std::move(client), deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  co_return info_from_response(std::move(*response));
}

asio::awaitable<Result<Job, MethodError>> get_job(grpc::JobServiceClient client, std::string job_id) {
  grpc::helmsward::GetJobsRequest request;
  // Copied, not moved, because the id is compared with the answer and named in the error below.
  request.job_ids.push_back(job_id);
  request.all_users = true;
  auto deadline = client.timeout();
  auto response = co_await grpc::get_jobs(std::move(client), std::move(request), deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  // The service may list other jobs beside the one asked for; only that one counts.
  for (auto& info : response->jobs) {
    if (info.id == job_id) co_return job_from_proto(std::move(info));
  }
  // Reached for an empty list as well as for one that holds only other jobs.
  co_return err(MethodError{fmt::format("job not found: {}", job_id)});
}

grpc::helmsward::GetJobsRequest jobs_page_request(const JobListFilter& filter, std::optional<std::uint64_t> count,
                                                  const std::optional<std::string>& token) {
  grpc::helmsward::GetJobsRequest request;
  request.job_ids = filter.job_ids;
  request.all_users = filter.all_users;
  request.users = filter.users;
  // A bound the filter does not have is left unset in the request; one that is there keeps its
  // seconds and nanos unchanged.
  if (filter.created_after) {
    request.created_after = grpc::helmsward::Timestamp{filter.created_after->seconds, filter.created_after->nanos};
  }
  if (filter.created_before) {
    request.created_before = grpc::helmsward::Timestamp{filter.created_before->seconds, filter.created_before->nanos};
  }
  request.kinds = filter.kinds;
  request.statuses = filter.states;
  // No count is sent as 0, just as a count of 0 is.
  request.max_records = count ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*count)) : 0;
  if (token) request.pagination_token = *token;
  return request;
}

asio::awaitable<Result<JobsPage, MethodError>> fetch_jobs_page(grpc::JobServiceClient client, JobListFilter filter,
                                                               std::optional<std::uint64_t> count,
                                                               std::optional<std::string> token) {
  // The filter and token are parameters by value, so the coroutine's own frame keeps them alive
  // across the suspension. References could dangle if the caller's objects were gone before the
  // call resumed.
  auto response = co_await grpc::get_jobs(std::move(client), jobs_page_request(filter, count, token), filter.deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  JobsPage page;
  for (auto& info : response->jobs) page.jobs.push_back(job_from_proto(std::move(info)));
  // An empty token is not passed on, so a caller can tell from next_token whether to ask again.
  if (!response->pagination_token.empty()) page.next_token = std::move(response->pagination_token);
  co_return page;
}

asio::awaitable<Result<std::vector<JobLogEvent>, MethodError>> get_job_logs(grpc::JobServiceClient client,
                                                                            std::string job_id) {
  grpc::helmsward::GetLogsRequest request;
  request.job_id = std::move(job_id);
  auto deadline = client.timeout();
  auto response = co_await grpc::get_logs(std::move(client), std::move(request), deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  co_return user_logs(std::move(response->events));
}

asio::awaitable<Result<JobContext, MethodError>> get_job_context(grpc::JobServiceClient client, std::string job_id,
                                                                 bool include_logs, bool include_snapshot) {
  grpc::helmsward::GetJobContextRequest request;
  request.job_ids.push_back(job_id);
  request.include_logs = include_logs;
  request.include_snapshot = include_snapshot;
  auto deadline = client.timeout();
  auto response = co_await grpc::get_job_context(std::move(client), std::move(request), deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  // One error fails the whole call, even if a context came with it, since only one job was asked
  // for. Just the first error is reported. This check comes before the one for an empty list, so
  // the service's own message wins over "not found".
  if (!response->errors.empty()) {
    const auto& e = response->errors.front();
    co_return err(MethodError{fmt::format("job context error for {}: {}", e.job_id, e.error_msg)});
  }
  if (response->job_contexts.empty()) co_return err(MethodError{fmt::format("job context not found: {}", job_id)});
  co_return job_context_from_proto(std::move(response->job_contexts.front()));
}

asio::awaitable<Result<JobContexts, MethodError>> get_job_contexts(grpc::JobServiceClient client,
                                                                   std::vector<std::string> job_ids, bool include_logs,
                                                                   bool include_snapshot) {
  grpc::helmsward::GetJobContextRequest request;
  request.job_ids = std::move(job_ids);
  request.include_logs = include_logs;
  request.include_snapshot = include_snapshot;
  auto deadline = client.timeout();
  auto response = co_await grpc::get_job_context(std::move(client), std::move(request), deadline);
  if (!response.ok()) co_return err(from_status(response.error()));
  JobContexts out;
  // Unlike in get_job_context(), an error for one job does not discard the others: it becomes a
  // warning line, ending in a newline, beside the contexts that did arrive. With three ids and one
  // error, the result can hold two contexts and one warning. Ids that come back in neither list
  // are not reported.
  for (const auto& e : response->errors) {
    out.warnings.push_back(fmt::format("Warning: job context error for {}: {}\n", e.job_id, e.error_msg));
  }
  for (auto& c : response->job_contexts) out.contexts.push_back(job_context_from_proto(std::move(c)));
  co_return out;
}

asio::awaitable<Status<MethodError>> cancel(grpc::JobServiceClient client, std::string job_id) {
  auto result = co_await grpc::cancel_job(std::move(client), std::move(job_id));
  // The error of this call brings its own text(), so from_status() is not used here.
  if (!result.ok()) co_return err(MethodError{result.error().text()});
  co_return Status<MethodError>{};
}

}  // namespace korvane::jobs
