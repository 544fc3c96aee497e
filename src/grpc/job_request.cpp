#include "grpc/job_request.h"

#include <sys/utsname.h>

#include "core/quoted.h"

namespace korvane::grpc {

std::string local_hostname() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return utf8_lossy(name.nodename);
}

Result<::krvn_proto::helmsward::service::v2::JobRequestCommon, std::string> build_job_request_common(
    const std::map<std::string, std::string>& default_args, std::optional<std::uint32_t> priority,
    std::map<std::string, std::string> args) {
  if (priority && (*priority < 1 || *priority > 10)) return err(std::string("priority must be between 1 and 10"));
  ::krvn_proto::helmsward::service::v2::JobRequestCommon common;
  common.set_hostname(local_hostname());
  auto& merged = *common.mutable_args();
  for (const auto& [k, v] : default_args) merged[k] = v;
  for (auto& [k, v] : args) merged[k] = std::move(v);
  common.set_client_version(std::string(kClientVersion));
  common.set_unused_4(0);
  if (priority) common.set_priority(static_cast<std::int32_t>(*priority));
  return common;
}

}  // namespace korvane::grpc
