// The job-service calls that Client's methods run, each an awaitable to hand
// to runtime::run_blocking (with the interpreter lock released around it).
//
// Two layers: the calls (GrpcStatus / CancelJobError errors) and the method
// bodies below them, whose MethodError text is the KorvaneError message.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/job/job.h"
#include "grpc/status.h"
#include "grpc/helmsward/messages.h"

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

// ---- method bodies ----

struct MethodError {
  std::string text;
};

// Client.info: the deadline is `client_timeout` when given, else the client's.
asio::awaitable<Result<job::InfoState, MethodError>> info(JobServiceClient client,
                                                          std::optional<std::chrono::seconds> client_timeout);

// Client.get_job: the listed job whose id is the one asked for; "job not
// found: {}" when the service sends none (or only other jobs).
asio::awaitable<Result<job::Job, MethodError>> get_job(JobServiceClient client, std::string job_id);

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// What every page request of a job listing reuses.
struct JobListFilter {
  std::vector<std::string> job_ids;
  std::vector<std::string> users;
  bool all_users = false;
  std::optional<Timestamp> created_after;
  std::optional<Timestamp> created_before;
  std::vector<std::int32_t> kinds;
  std::vector<std::int32_t> states;
  std::chrono::seconds deadline{30};
};

// all_users: true when users are given, else the negation of the flag.
inline bool all_users_flag(const std::vector<std::string>& users, bool filter_by_current_user) {
  return !users.empty() || !filter_by_current_user;
}

helmsward::GetJobsRequest jobs_page_request(const JobListFilter& filter, std::optional<std::uint64_t> count,
                                            const std::optional<std::string>& token);

struct JobsPage {
  std::vector<job::Job> jobs;
  std::optional<std::string> next_token;  // absent when the service sent an empty one
};

asio::awaitable<Result<JobsPage, MethodError>> fetch_jobs_page(JobServiceClient client, JobListFilter filter,
                                                               std::optional<std::uint64_t> count,
                                                               std::optional<std::string> token);

asio::awaitable<Result<std::vector<job::JobLogEvent>, MethodError>> get_job_logs(JobServiceClient client,
                                                                                 std::string job_id);

asio::awaitable<Result<job::JobContext, MethodError>> get_job_context(JobServiceClient client, std::string job_id,
                                                                      bool include_logs, bool include_snapshot);

struct JobContexts {
  std::vector<job::JobContext> contexts;
  // "Warning: job context error for {}: {}\n", for the caller to write to fd 2.
  std::vector<std::string> warnings;
};

asio::awaitable<Result<JobContexts, MethodError>> get_job_contexts(JobServiceClient client,
                                                                   std::vector<std::string> job_ids, bool include_logs,
                                                                   bool include_snapshot);

// Client.cancel_job: the error text is the CancelJobError's.
asio::awaitable<Status<MethodError>> cancel(JobServiceClient client, std::string job_id);

}  // namespace korvane::grpc
