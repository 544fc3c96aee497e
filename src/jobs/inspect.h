// The job-inspection methods of Client below the Python layer: service
// information, one job, pages of the job listing, a job's logs and contexts,
// and the cancellation. Their MethodError text is the KorvaneError message.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "jobs/job.h"

namespace korvane::jobs {

struct MethodError {
  std::string text;
};

// Client.info: the deadline is `client_timeout` when given, else the client's.
asio::awaitable<Result<InfoState, MethodError>> info(grpc::JobServiceClient client,
                                                     std::optional<std::chrono::seconds> client_timeout);

// Client.get_job: the listed job whose id is the one asked for; "job not
// found: {}" when the service sends none (or only other jobs).
asio::awaitable<Result<Job, MethodError>> get_job(grpc::JobServiceClient client, std::string job_id);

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

grpc::helmsward::GetJobsRequest jobs_page_request(const JobListFilter& filter, std::optional<std::uint64_t> count,
                                                  const std::optional<std::string>& token);

struct JobsPage {
  std::vector<Job> jobs;
  std::optional<std::string> next_token;  // absent when the service sent an empty one
};

asio::awaitable<Result<JobsPage, MethodError>> fetch_jobs_page(grpc::JobServiceClient client, JobListFilter filter,
                                                               std::optional<std::uint64_t> count,
                                                               std::optional<std::string> token);

asio::awaitable<Result<std::vector<JobLogEvent>, MethodError>> get_job_logs(grpc::JobServiceClient client,
                                                                            std::string job_id);

asio::awaitable<Result<JobContext, MethodError>> get_job_context(grpc::JobServiceClient client, std::string job_id,
                                                                 bool include_logs, bool include_snapshot);

struct JobContexts {
  std::vector<JobContext> contexts;
  // "Warning: job context error for {}: {}\n", for the caller to write to fd 2.
  std::vector<std::string> warnings;
};

asio::awaitable<Result<JobContexts, MethodError>> get_job_contexts(grpc::JobServiceClient client,
                                                                   std::vector<std::string> job_ids, bool include_logs,
                                                                   bool include_snapshot);

// Client.cancel_job: the error text is the CancelJobError's.
asio::awaitable<Status<MethodError>> cancel(grpc::JobServiceClient client, std::string job_id);

}  // namespace korvane::jobs
