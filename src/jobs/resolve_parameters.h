// Run parameters: the call's values checked against the project file's
// declarations, in the declarations' order, secret values encrypted under
// the organisation's key.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "grpc/helmsward/messages.h"
#include "grpc/status.h"
#include "jobs/parameter_values.h"
#include "project/project.h"

namespace korvane::jobs {

struct ParameterError {
  enum class Kind : std::uint8_t {
    Value,  // a mistake in the call's values: raised as ValueError
    Job,    // the project file's default, the key fetch or the encryption
  };
  Kind kind;
  std::string text;
};

// The one GetKorvaneInfo call a run may need, made only for a supplied secret.
using FetchInfo = std::function<asio::awaitable<Result<grpc::helmsward::GetKorvaneInfoResponse, grpc::GrpcStatus>>()>;

asio::awaitable<Result<std::vector<grpc::helmsward::Parameter>, ParameterError>> resolve_parameters(
    FetchInfo fetch_info, const project::ProjectFile& project, RawParameters parameters);

}  // namespace korvane::jobs
