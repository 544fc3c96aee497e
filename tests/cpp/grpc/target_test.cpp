#include "grpc/target.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::grpc {
namespace {

struct Read {
  bool tls;
  std::string address;
};
constexpr std::optional<Read> kRefused;

struct UrlCase {
  std::string url;
  std::optional<Read> job_service;  // SchemeCase::Any
  std::optional<Read> flight;       // SchemeCase::Exact
};

const std::vector<UrlCase>& url_cases() {
  static const std::vector<UrlCase> cases = {
      {"https://api.example.com", Read{true, "api.example.com:443"}, Read{true, "api.example.com:443"}},
      {"http://10.0.0.1:8815", Read{false, "10.0.0.1:8815"}, Read{false, "10.0.0.1:8815"}},
      {"https://runner:8815/some/path?q=1#f", Read{true, "runner:8815"}, Read{true, "runner:8815"}},
      {"https://user:secret@runner:9000", Read{true, "runner:9000"}, Read{true, "runner:9000"}},
      {"http://[::1]:8815", Read{false, "[::1]:8815"}, Read{false, "[::1]:8815"}},
      {"https://[fe80::1%25eth0]", kRefused, kRefused},
      {"https://[::ffff:10.0.0.1]", Read{true, "[::ffff:10.0.0.1]:443"}, Read{true, "[::ffff:10.0.0.1]:443"}},
      {"http://runner:65535", Read{false, "runner:65535"}, Read{false, "runner:65535"}},
      {"http://runner:00080", Read{false, "runner:80"}, Read{false, "runner:80"}},
      // Where the rules part: the scheme's letter case.
      {"HTTP://runner:1", Read{false, "runner:1"}, kRefused},
      {"HTTPS://runner", Read{true, "runner:443"}, kRefused},
      {"hTtP://runner", Read{false, "runner:80"}, kRefused},
      // Refused by both.
      {"https://runner:0", kRefused, kRefused},
      {"https://runner:65536", kRefused, kRefused},
      {"https://runner:123456", kRefused, kRefused},
      {"https://runner:", kRefused, kRefused},
      {"https://runner:port", kRefused, kRefused},
      {"https://runner:+80", kRefused, kRefused},
      {"https://run ner:8815", kRefused, kRefused},
      {"https://run\tner", kRefused, kRefused},
      {"https://a:b:c", kRefused, kRefused},
      {"https://:443", kRefused, kRefused},
      {"https://", kRefused, kRefused},
      {"https://user@", kRefused, kRefused},
      {"https://[]:443", kRefused, kRefused},
      {"https://[::1", kRefused, kRefused},
      {"https://[::1]x", kRefused, kRefused},
      {"https://[::1]:", kRefused, kRefused},
      {"https://[g::1]", kRefused, kRefused},
      {"ftp://runner", kRefused, kRefused},
      {"grpc://runner:1", kRefused, kRefused},
      {"runner:8815", kRefused, kRefused},
      {"https:/runner", kRefused, kRefused},
      {"https://HTTP://runner:8815", kRefused, kRefused},
      {"", kRefused, kRefused},
  };
  return cases;
}

void expect_read(const std::optional<ChannelTarget>& got, const std::optional<Read>& want, const char* rule) {
  SCOPED_TRACE(rule);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->tls, want->tls);
  EXPECT_EQ(got->address, want->address);
}

TEST(ReadChannelUrl, BothRulesOnOneTable) {
  for (const auto& c : url_cases()) {
    SCOPED_TRACE(c.url);
    expect_read(read_channel_url(c.url, SchemeCase::Any), c.job_service, "job service");
    expect_read(read_channel_url(c.url, SchemeCase::Exact), c.flight, "flight");
  }
}

struct CurlUrl {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{curl_url(), &curl_url_cleanup};
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
  }
};

// The configuration reads the profile's endpoint with libcurl's URL parser:
// whatever the channel takes must be what that parser makes of the same
// text, scheme, host and port alike, or the client would talk to a host
// the configuration never saw.
TEST(ReadChannelUrl, AgreesWithLibcurlOnWhatItTakes) {
  for (const auto& c : url_cases()) {
    auto ours = read_channel_url(c.url, SchemeCase::Any);
    if (!ours) continue;
    SCOPED_TRACE(c.url);
    CurlUrl parsed;
    ASSERT_EQ(curl_url_set(parsed.url.get(), CURLUPART_URL, c.url.c_str(), 0), CURLUE_OK);
    auto scheme = parsed.part(CURLUPART_SCHEME);
    auto host = parsed.part(CURLUPART_HOST);
    auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    ASSERT_TRUE(scheme && host && port);
    EXPECT_EQ(ours->tls, *scheme == "https");
    EXPECT_EQ(ours->address, *host + ":" + std::to_string(std::stoul(*port)));
  }
}

TEST(HeaderValueAllowed, PrintableAsciiOnly) {
  struct Case {
    std::string value;
    bool allowed;
  } cases[] = {
      {"", true},      {"Bearer abc-123_~", true},      {" !~", true},    {"a\tb", false},
      {"a\nb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_ascii_only(c.value), c.allowed) << c.value;
}

}  // namespace
}  // namespace korvane::grpc
