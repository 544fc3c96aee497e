#include "grpc/job_request.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "grpc/hex.h"
#include "grpc/protobuf.h"

namespace korvane::grpc {
namespace {

using korvane::testing::hex;
using korvane::testing::to_hex;

TEST(JobRequestCommon, PriorityIsCheckedBeforeAnythingElse) {
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, true}, {1u, true}, {10u, true}, {0u, false}, {11u, false}, {4294967295u, false}};
  for (const auto& [priority, ok] : cases) {
    auto r = build_job_request_common({}, priority, {});
    ASSERT_EQ(r.ok(), ok);
    if (!ok) {
      EXPECT_EQ(r.error(), "priority must be between 1 and 10");
      continue;
    }
    EXPECT_EQ(r->priority.has_value(), priority.has_value());
    std::string bytes = encode(*r);
    // Field 5 is the last one written: key 0x28 and the varint, or nothing.
    if (priority) {
      EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 2)), to_hex(std::string{'\x28', static_cast<char>(*priority)}));
    } else {
      EXPECT_EQ(bytes.find('\x28'), std::string::npos);
    }
  }
}

TEST(JobRequestCommon, CallArgumentsWinOverTheProfile) {
  auto r = build_job_request_common({{"a", "1"}, {"b", "2"}}, std::nullopt, {{"b", "3"}, {"c", "4"}});
  ASSERT_TRUE(r.ok());
  const std::vector<std::pair<std::string, std::string>> args = {{"a", "1"}, {"b", "3"}, {"c", "4"}};
  EXPECT_EQ(r->args, args);
  EXPECT_EQ(r->client_version, "0.2.0-rc.1");
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(r->hostname, u.nodename);
}

TEST(JobRequestCommon, EncodesVersionHostAndNoField4) {
  auto r = build_job_request_common({}, 5u, {});
  ASSERT_TRUE(r.ok());
  r->hostname = "h";
  EXPECT_EQ(to_hex(encode(*r)), to_hex(hex("0A 0A 30 2E 32 2E 30 2D 72 63 2E 31 12 01 68 28 05")));
  r->hostname = "";
  EXPECT_EQ(to_hex(encode(*r)), to_hex(hex("0A 0A 30 2E 32 2E 30 2D 72 63 2E 31 28 05")));
}

}  // namespace
}  // namespace korvane::grpc
