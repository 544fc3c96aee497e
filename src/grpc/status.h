// The failure of a job-service call and the two error types of the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane::grpc::helmsward {
struct JobCompleteEvent;
}

namespace korvane::grpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct GrpcStatus {
  Code code = Code::Unknown;
  std::string message;
  Metadata metadata;                  // the response head's entries, when there was one
  std::optional<std::string> source;  // the underlying failure's text, when the client formed the status
};

std::string_view code_description(Code code);

// A call whose answer could not be kept because memory ran out; made
// without allocating, on the threads where an exception may not go on.
inline GrpcStatus out_of_memory_status() noexcept {
  return GrpcStatus{Code::ResourceExhausted, "out of memory", {}, {}};
}

// "code: '{description}'[, message: "{quoted}"][, source: {source}]"
std::string status_text(const GrpcStatus& status);

struct CancelJobError {
  enum class Kind { Transport, Failed, Unknown };
  Kind kind;
  GrpcStatus status;    // Transport
  std::string message;  // Failed, Unknown: the service's message

  // "transport error: {}", "failed to cancel job: {}", "unexpected cancel status: {}"
  std::string text() const;
  // "Transport(...)", "Failed(\"...\")", "Unknown(\"...\")"
  std::string debug_text() const;
};

struct JobOutcomeError {
  enum class Kind { Failed, Cancelled, Rejected, Timeout, HeartbeatFailure, Unknown };
  enum class ErrorCode { Unspecified = 0, RuntimeTaskUserError = 1, RuntimeInternalError = 2 };
  Kind kind;
  std::string message;  // Failed: the error message; Rejected: the reason
  ErrorCode code = ErrorCode::Unspecified;

  std::string text() const;
  // "FAILED", "CANCELLED", "REJECTED", "TIMEOUT", "HEARTBEAT_FAILURE", "UNKNOWN"
  std::string_view status_name() const;
};

// Success when the event's outcome is a success; the error otherwise.
Status<JobOutcomeError> job_outcome(const helmsward::JobCompleteEvent& event);

}  // namespace korvane::grpc
