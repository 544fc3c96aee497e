/*
 * Checks both halves of the catalog client without a network: the requests its builders compose
 * from names, filters and a Config, and the records or errors its readers make of a status and a
 * body. Most checks walk a table of cases, and the helpers turn requests, errors and results into
 * short strings so that a mismatch shows at a glance. Bodies are also fed in pieces, and the
 * outcome is compared with that of the undivided text. The captured log is shared by the tests, so
 * a test that looks at events empties it first where earlier calls may have logged.
 */
#include "api/catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "api/wire.h"
#include "wire_test_util.h"
#include "core/log.h"
#include "testing/log_capture.h"

namespace korvane::api {
namespace {

// The endpoint carries a path and a query on purpose: the expected targets start at `/catalog` or
// `/iceberg` right after the port, so a builder that kept either part would fail. Pass
// `std::nullopt` for a config without a key.
Config test_config(std::optional<std::string> key = "k3y") {
  Config config;
  config.api_key = std::move(key);
  config.api_endpoint = *config::parse_uri("https://catalog.test:8443/ignored/path?x=1");
  config.user_agent = "korvane-pysdk/test";
  return config;
}

// Cuts the fixed scheme, host and port off the URL, leaving path and query for the tables. A URL
// with another origin comes back whole behind a marker, so it can match no expected target and the
// failure message shows it.
std::string target(const CatalogRequest& r) {
  const std::string origin = "https://catalog.test:8443";
  return r.url.substr(0, origin.size()) == origin ? r.url.substr(origin.size()) : "<other origin> " + r.url;
}

// The first value under exactly this name; the comparison minds case, so the lower-case names
// asked for here also pin how the builders spell them. The marker tells a header that is missing
// from one that is sent empty.
std::string header(const CatalogRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<absent>";
}

// One request to build and what it must look like. `target` is the path with its query, still
// percent-encoded, and a null `body` also means that no content headers may be present.
struct BuildCase {
  const char* name;
  std::function<BuildResult(const Config&)> build;
  const char* method;
  const char* target;
  const char* body;  // nullptr: no body
};

const PropertyMap kNoProperties;
// Written with `b` first, while the bodies expect `a` first: properties are sent in key order, not
// in the order they were given.
const PropertyMap kBa{{"b", "2"}, {"a", "1"}};

// The rows fix details that are easy to lose. A space is `%20` in a path segment but `+` in a
// query, and a slash inside a name becomes `%2F`, so it cannot split the segment. A table read or
// delete without a namespace, and a list page without filters, still end in a bare `?`, whereas a
// revert without a namespace has none. An empty string is a value and is sent as `namespace=`;
// only an absent one is left out.
const BuildCase kBuildCases[] = {
    {"create_branch", [](const Config& c) { return create_branch("alice.dev", "main", c); }, "POST",
     "/catalog/v0/branches", R"({"branch_name":"alice.dev","from_ref":"main"})"},
    {"get_branch encodes the segment", [](const Config& c) { return get_branch("alice/x y", c); }, "GET",
     "/catalog/v0/branches/alice%2Fx%20y", nullptr},
    {"segment bytes", [](const Config& c) { return get_branch("\xC3\xBC a%b @:+!$&'()*,;=[]^|~\\", c); }, "GET",
     "/catalog/v0/branches/%C3%BC%20a%25b%20@:+!$&'()*,;=[]^|~\\", nullptr},
    {"delete_branch", [](const Config& c) { return delete_branch("b", c); }, "DELETE", "/catalog/v0/branches/b",
     nullptr},
    {"rename_branch", [](const Config& c) { return rename_branch("old", "new", c); }, "PATCH",
     "/catalog/v0/branches/old", R"({"branch_name":"new"})"},
    {"merge_branch without extras",
     [](const Config& c) { return merge_branch("alice.dev", "main", std::nullopt, std::nullopt, kNoProperties, c); },
     "POST", "/catalog/v0/refs/alice.dev/merge/main",
     R"({"commit_message":null,"commit_body":null,"commit_properties":{}})"},
    {"get_table without namespace", [](const Config& c) { return get_table("main@8f2a", "orders", std::nullopt, c); },
     "GET", "/catalog/v0/refs/main@8f2a/tables/orders?", nullptr},
    {"get_table with namespace", [](const Config& c) { return get_table("main@8f2a", "orders", "sales data", c); },
     "GET", "/catalog/v0/refs/main@8f2a/tables/orders?namespace=sales+data", nullptr},
    {"get_table namespace encoding", [](const Config& c) { return get_table("m", "t", "a b&c", c); }, "GET",
     "/catalog/v0/refs/m/tables/t?namespace=a+b%26c", nullptr},
    {"get_table empty namespace", [](const Config& c) { return get_table("m", "t", "", c); }, "GET",
     "/catalog/v0/refs/m/tables/t?namespace=", nullptr},
    {"delete_table has a body",
     [](const Config& c) { return delete_table("b", "t", std::nullopt, std::nullopt, kNoProperties, c); }, "DELETE",
     "/catalog/v0/branches/b/tables/t?", R"({"commit_body":null,"commit_properties":{}})"},
    {"revert_table",
     [](const Config& c) {
       // Without a namespace the target ends at the branch, with no `?`, and the absent commit
       // body is written as null, not dropped.
       return revert_table("main@8f2a", "orders", "alice.dev", std::nullopt, false, std::nullopt, kBa, c);
     },
     "POST", "/catalog/v0/refs/main@8f2a/tables/orders/revert/alice.dev",
     R"({"replace":false,"commit_body":null,"commit_properties":{"a":"1","b":"2"}})"},
    {"revert_table in a namespace",
     [](const Config& c) { return revert_table("m", "t", "b", "ns x", true, "why", kNoProperties, c); }, "POST",
     "/catalog/v0/refs/m/tables/t/revert/b?namespace=ns+x",
     R"({"replace":true,"commit_body":"why","commit_properties":{}})"},
    {"create_tag", [](const Config& c) { return create_tag("v1", "main", c); }, "POST", "/catalog/v0/tags",
     R"({"tag_name":"v1","from_ref":"main"})"},
    {"names that are dots but no dot segment", [](const Config& c) { return get_namespace("...", ".a", c); }, "GET",
     "/catalog/v0/refs/.../namespaces/.a", nullptr},
    {"a percent is no encoded dot", [](const Config& c) { return get_tag("%2e", c); }, "GET", "/catalog/v0/tags/%252e",
     nullptr},
    {"a slash before the dots", [](const Config& c) { return delete_tag("a/..", c); }, "DELETE",
     "/catalog/v0/tags/a%2F..", nullptr},
    {"delete_tag", [](const Config& c) { return delete_tag("v1", c); }, "DELETE", "/catalog/v0/tags/v1", nullptr},
    {"rename_tag", [](const Config& c) { return rename_tag("v1", "v2", c); }, "PATCH", "/catalog/v0/tags/v1",
     R"({"tag_name":"v2"})"},
    {"create_namespace escapes the body",
     [](const Config& c) { return create_namespace("main", "n\"s\\\n\x01/\xC3\xBC", std::nullopt, kNoProperties, c); },
     "POST", "/catalog/v0/branches/main/namespaces",
     "{\"namespace_name\":\"n\\\"s\\\\\\n\\u0001/\xC3\xBC\",\"commit_body\":null,\"commit_properties\":{}}"},
    {"get_namespace", [](const Config& c) { return get_namespace("main", "ns", c); }, "GET",
     "/catalog/v0/refs/main/namespaces/ns", nullptr},
    {"delete_namespace", [](const Config& c) { return delete_namespace("main", "ns", "b", kNoProperties, c); },
     "DELETE", "/catalog/v0/branches/main/namespaces/ns", R"({"commit_body":"b","commit_properties":{}})"},
    {"iceberg register",
     [](const Config& c) { return iceberg::register_table("orders_ext", "s3://b/m.json", "-", "raw data", false, c); },
     "POST", "/iceberg/v1/-/namespaces/raw%20data/register",
     R"({"name":"orders_ext","metadata-location":"s3://b/m.json","overwrite":false})"},
    {"branches first page", [](const Config& c) { return get_branches_page({}, {}, c); }, "GET",
     "/catalog/v0/branches?", nullptr},
    {"branches filtered and limited",
     [](const Config& c) { return get_branches_page({"my branch", std::nullopt}, {std::nullopt, 50}, c); }, "GET",
     "/catalog/v0/branches?filter_by_name=my+branch&max_records=50", nullptr},
    {"branches second page", [](const Config& c) { return get_branches_page({"my branch", "u"}, {"tok/1", 30}, c); },
     "GET", "/catalog/v0/branches?filter_by_name=my+branch&filter_by_user=u&pagination_token=tok%2F1&max_records=30",
     nullptr},
    {"empty token and zero limit", [](const Config& c) { return get_tags_page({""}, {"", 0}, c); }, "GET",
     "/catalog/v0/tags?filter_by_name=&pagination_token=&max_records=0", nullptr},
    {"tables of a ref", [](const Config& c) { return get_tables_page("dev/x y", {std::nullopt, "a+b&c=d"}, {}, c); },
     "GET", "/catalog/v0/refs/dev%2Fx%20y/tables?filter_by_namespace=a%2Bb%26c%3Dd", nullptr},
    {"namespaces of a ref", [](const Config& c) { return get_namespaces_page("main", {"x"}, {}, c); }, "GET",
     "/catalog/v0/refs/main/namespaces?filter_by_name=x", nullptr},
    {"commit filters in their order",
     [](const Config& c) {
       // `filter` is set first but expected last: the query follows the builder's own order, not
       // the order of assignment. The properties travel as one JSON object with sorted keys,
       // percent-encoded, so `{"env":"prod","team":"data"}` starts with `%7B%22env%22%3A`.
       CommitFilters f;
       f.filter = "x";
       f.filter_by_message = "fix";
       f.filter_by_authored_date = "2024-05-01T10:00:00+00:00";
       f.filter_by_properties = PropertyMap{{"team", "data"}, {"env", "prod"}};
       return get_commits_page("main", f, {}, c);
     },
     "GET",
     "/catalog/v0/refs/main/commits?filter_by_message=fix&filter_by_authored_date=2024-05-01T10%3A00%3A00%2B00%3A00"
     "&filter_by_properties=%7B%22env%22%3A%22prod%22%2C%22team%22%3A%22data%22%7D&filter=x",
     nullptr},
    {"empty properties filter",
     [](const Config& c) {
       // A map that is present but empty is still a filter: it is sent as `{}`, encoded as
       // `%7B%7D`, where an unset one would add no parameter.
       CommitFilters f;
       f.filter_by_properties = PropertyMap{};
       return get_commits_page("main", f, {}, c);
     },
     "GET", "/catalog/v0/refs/main/commits?filter_by_properties=%7B%7D", nullptr},
};

// Builds each row with the same config, so the user agent and the bearer key are expected on every
// request, whatever its method.
TEST(CatalogRequests, MethodTargetBodyAndHeaders) {
  Config config = test_config();
  for (const BuildCase& c : kBuildCases) {
    SCOPED_TRACE(c.name);
    auto request = c.build(config);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(target(*request), c.target);
    EXPECT_EQ(header(*request, "user-agent"), "korvane-pysdk/test");
    EXPECT_EQ(header(*request, "authorization"), "Bearer k3y");
    if (c.body == nullptr) {
      EXPECT_EQ(request->body, "");
      // Just the user agent and the authorization: a request without a body must not announce a
      // type or a length.
      EXPECT_EQ(request->headers.size(), 2u);
    } else {
      EXPECT_EQ(request->body, c.body);
      EXPECT_EQ(header(*request, "content-type"), "application/json");
      // The length counts bytes, not characters. The namespace row with a two-byte letter in its
      // body tells the two apart.
      EXPECT_EQ(header(*request, "content-length"), std::to_string(std::string(c.body).size()));
      // Asserted, not expected, because the next line indexes the list and would read past its end
      // if headers were missing.
      ASSERT_EQ(request->headers.size(), 4u);
      EXPECT_EQ(request->headers[2].first, "content-type");
    }
  }
}

// Each path parameter of each builder, given a text that a hop which
// normalises the path would read as another resource (the parent, or the
// collection once a trailing slash is stripped).
TEST(CatalogRequests, PathNamesThatNameAnotherResourceAreRefused) {
  using Build = std::function<BuildResult(std::string_view, const Config&)>;
  // Each row passes the name under test to one path parameter and valid texts to the others, so a
  // refusal can only come from that parameter. `argument` is the name the error must report, which
  // differs between builders: the same position is `ref` for a read and `branch` for a write. A
  // new builder with a name in its path needs a row for each such name.
  const struct {
    const char* argument;
    Build build;
  } parameters[] = {
      {"branch", [](std::string_view n, const Config& c) { return get_branch(n, c); }},
      {"branch", [](std::string_view n, const Config& c) { return delete_branch(n, c); }},
      {"branch", [](std::string_view n, const Config& c) { return rename_branch(n, "new", c); }},
      {"source_ref",
       [](std::string_view n, const Config& c) {
         return merge_branch(n, "main", std::nullopt, std::nullopt, kNoProperties, c);
       }},
      {"into_branch",
       [](std::string_view n, const Config& c) {
         return merge_branch("dev", n, std::nullopt, std::nullopt, kNoProperties, c);
       }},
      {"ref", [](std::string_view n, const Config& c) { return get_table(n, "t", std::nullopt, c); }},
      {"table", [](std::string_view n, const Config& c) { return get_table("main", n, std::nullopt, c); }},
      {"branch", [](std::string_view n,
                    const Config& c) { return delete_table(n, "t", std::nullopt, std::nullopt, kNoProperties, c); }},
      {"table", [](std::string_view n,
                   const Config& c) { return delete_table("main", n, std::nullopt, std::nullopt, kNoProperties, c); }},
      {"source_ref",
       [](std::string_view n, const Config& c) {
         return revert_table(n, "t", "b", std::nullopt, false, std::nullopt, kNoProperties, c);
       }},
      {"table",
       [](std::string_view n, const Config& c) {
         return revert_table("a", n, "b", std::nullopt, false, std::nullopt, kNoProperties, c);
       }},
      {"into_branch",
       [](std::string_view n, const Config& c) {
         return revert_table("a", "t", n, std::nullopt, false, std::nullopt, kNoProperties, c);
       }},
      {"tag", [](std::string_view n, const Config& c) { return get_tag(n, c); }},
      {"tag", [](std::string_view n, const Config& c) { return delete_tag(n, c); }},
      {"tag", [](std::string_view n, const Config& c) { return rename_tag(n, "v2", c); }},
      {"branch",
       [](std::string_view n, const Config& c) { return create_namespace(n, "ns", std::nullopt, kNoProperties, c); }},
      {"ref", [](std::string_view n, const Config& c) { return get_namespace(n, "ns", c); }},
      {"namespace", [](std::string_view n, const Config& c) { return get_namespace("main", n, c); }},
      {"branch",
       [](std::string_view n, const Config& c) { return delete_namespace(n, "ns", std::nullopt, kNoProperties, c); }},
      {"namespace",
       [](std::string_view n, const Config& c) { return delete_namespace("main", n, std::nullopt, kNoProperties, c); }},
      {"branch",
       [](std::string_view n, const Config& c) { return iceberg::register_table("t", "s3://m", n, "ns", false, c); }},
      {"namespace",
       [](std::string_view n, const Config& c) { return iceberg::register_table("t", "s3://m", "-", n, false, c); }},
      {"ref", [](std::string_view n, const Config& c) { return get_namespaces_page(n, {}, {}, c); }},
      {"ref", [](std::string_view n, const Config& c) { return get_tables_page(n, {}, {}, c); }},
      {"ref", [](std::string_view n, const Config& c) { return get_commits_page(n, {}, {}, c); }},
  };
  Config config = test_config();
  // Refused ahead of a header value that is not allowed: the name is what
  // the caller can mend.
  Config bad_key = test_config("line\nfeed");
  for (const auto& p : parameters) {
    // The three texts that are refused as a whole segment: the two dot segments and the empty
    // name, which would leave nothing between two slashes.
    for (std::string_view text : {".", "..", ""}) {
      SCOPED_TRACE(std::string(p.argument) + " = '" + std::string(text) + "'");
      // With the second config both the name and the key are wrong, and the error must still carry
      // the name. That fixes the order of the checks inside the builders.
      for (const Config* c : {&config, &bad_key}) {
        auto request = p.build(text, *c);
        ASSERT_FALSE(request.ok());
        ASSERT_TRUE(request.error().name.has_value());
        // Compared as C strings, by content; comparing the pointers would depend on whether equal
        // literals share an address.
        EXPECT_STREQ(request.error().name->argument, p.argument);
        EXPECT_EQ(request.error().name->text, text);
      }
    }
    // Near misses that must pass: three dots, a leading dot, dots beside a space, a tab or a
    // slash, and a literal `%2e`, whose percent sign is itself encoded. Only a segment that is
    // exactly `.` or `..` is special.
    for (std::string_view text : {"...", ".a", "%2e", "a/..", " .", ".\t"}) {
      SCOPED_TRACE(std::string(p.argument) + " = '" + std::string(text) + "'");
      EXPECT_TRUE(p.build(text, config).ok());
      auto refused = p.build(text, bad_key);
      ASSERT_FALSE(refused.ok());
      // The name was accepted, so the refusal comes from the key, and the error must not blame a
      // name.
      EXPECT_FALSE(refused.error().name.has_value());
    }
  }
}

// Control characters and 0x7F are refused in the key and in the user agent alike, since a line
// feed would end the header early. The tab is the one control character shown to pass, and bytes
// from 0x80 up, such as UTF-8 letters, pass too.
TEST(CatalogRequests, HeaderValuesThatAreRefused) {
  struct {
    std::optional<std::string> key;
    std::string user_agent;
    bool ok;
  } cases[] = {
      {"line\nfeed", "ua", false}, {"tab\tis allowed", "ua", true}, {"k", "ua\x01", false},
      {"k", "ua\x7F", false},      {"k", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    Config config = test_config(c.key);
    config.user_agent = c.user_agent;
    // Each row sets a key, so dereferencing it for the message is valid; a row with `std::nullopt`
    // would need another message.
    EXPECT_EQ(get_branch("b", config).ok(), c.ok) << *c.key << " / " << c.user_agent;
  }
}

// The summaries of the events logged since the last call.
std::vector<std::string> take_events() {
  std::vector<std::string> out;
  for (const auto& e : korvane::testing::log_events()) out.push_back(e.summary());
  // Emptying the log here is what makes a later call return only newer events. Calling this and
  // dropping the result is how the tests start from a clean log.
  korvane::testing::clear_log_events();
  return out;
}

// A missing key does not stop the request: it is built without an authorization header and a
// warning is logged. The list is compared whole, so a second warning would fail the test as well.
TEST(CatalogRequests, NoApiKeyWarnsOncePerRequest) {
  auto request = get_tag("v1", test_config(std::nullopt));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(header(*request, "authorization"), "<absent>");
  EXPECT_EQ(take_events(), std::vector<std::string>{"WARN korvane::api no API key provided"});
}

// Turns an error into one line for the tables. A typed API error shows the position of its kind
// within the variant, as in `Api 19 200` for a missing branch, so adding or moving a kind ahead of
// it changes the numbers expected here. An untyped error shows `-` for a type or message that is
// absent.
std::string describe(const CatalogCallError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CatalogCallError::Api>)
          return "Api " + std::to_string(v.kind.index()) + " " + std::to_string(v.status);
        if constexpr (std::is_same_v<T, CatalogCallError::UntypedApi>)
          return "UntypedApi " + v.type.value_or("-") + " " + v.message.value_or("-") + " " + std::to_string(v.status);
        if constexpr (std::is_same_v<T, CatalogCallError::InvalidResponse>)
          return "InvalidResponse " + std::to_string(v.status);
        if constexpr (std::is_same_v<T, CatalogCallError::RequestBuild>) return "RequestBuild";
        // Reached by whichever alternative none of the four tests above matched.
        return "Transport";
      },
      e.value);
}

constexpr const char* kBranch = R"({"data":{"name":"main","hash":"abc"},"metadata":{}})";

// One answer and its outcome. The branch test takes each entry of `events` as the start of the
// logged line, so `ERROR` alone checks just the level, while the ref test compares the lines in
// full.
struct ParseCase {
  const char* name;
  std::uint16_t status;
  const char* body;
  const char* result;  // "ok name" or the error description
  std::vector<std::string> events;
};

TEST(CatalogResponses, BranchParser) {
  // The shape of the body decides, not the status: data under 404 is a success and an error under
  // 200 is a failure. When both members are there, the error wins. A typed error is reported
  // without a log line, an unknown type logs a warning, and a body that cannot be read logs an
  // error. `metadata` must be an object; leaving it out or sending null fails the whole answer.
  const ParseCase cases[] = {
      {"success", 200, kBranch, "ok main", {}},
      {"404 with data is a success", 404, kBranch, "ok main", {}},
      {"error shape on 200",
       200,
       R"({"error":{"type":"BRANCH_NOT_FOUND","message":"m","context":{"branch_name":"x"}}})",
       "Api 19 200",
       {}},
      {"error wins over data",
       404,
       R"({"error":{"type":"FORBIDDEN","message":null},"data":1,"metadata":{}})",
       "Api 7 404",
       {}},
      {"unknown kind", 400, R"({"error":{"type":"NOPE","message":"m"}})", "UntypedApi NOPE m 400", {"WARN"}},
      {"empty object",
       500,
       "{}",
       "InvalidResponse 500",
       {"ERROR korvane::api Failed to parse API response: data did not match any variant of untagged enum "
        "RawApiResponse"}},
      {"empty body",
       502,
       "",
       "InvalidResponse 502",
       {"ERROR korvane::api Failed to parse API response: EOF while parsing a value at line 1 column 0"}},
      {"not JSON", 500, "<html>", "InvalidResponse 500", {"ERROR"}},
      {"trailing value", 200, R"({"data":{"name":"a","hash":"b"},"metadata":{}} {})", "InvalidResponse 200", {"ERROR"}},
      {"no metadata", 200, R"({"data":{"name":"a","hash":"b"}})", "InvalidResponse 200", {"ERROR"}},
      {"null metadata", 200, R"({"data":{"name":"a","hash":"b"},"metadata":null})", "InvalidResponse 200", {"ERROR"}},
      {"missing hash",
       200,
       R"({"data":{"name":"a"},"metadata":{}})",
       "InvalidResponse 200",
       {"ERROR korvane::api Failed to parse API response data: missing field `hash`"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier rows logged, so that the events taken after the call belong to this
    // answer alone.
    take_events();
    auto result = read_answer(parse_branch_response, c.status, c.body);
    auto events = take_events();
    std::string got = result.ok() ? "ok " + result->name : describe(result.error());
    EXPECT_EQ(got, c.result);
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].substr(0, c.events[i].size()), c.events[i]);
  }
}

TEST(CatalogResponses, RefParser) {
  // This reader takes its result from `ref` and does not look into `data`, so an array of numbers
  // there does no harm. A missing or null `ref` is an invalid response that logs nothing, unlike a
  // broken body. For an empty body the logged text has another form than the branch reader's, and
  // both forms are fixed by these tests.
  const ParseCase cases[] = {
      {"ref present, data ignored",
       200,
       R"({"data":[1,2],"metadata":{},"ref":{"type":"BRANCH","name":"main","hash":"h"}})",
       "ok main",
       {}},
      {"no ref", 200, R"({"data":null,"metadata":{}})", "InvalidResponse 200", {}},
      {"null ref", 200, R"({"data":null,"metadata":{},"ref":null})", "InvalidResponse 200", {}},
      {"empty body uses the debug form",
       500,
       "",
       "InvalidResponse 500",
       {"ERROR korvane::api Failed to parse API response: Error(\"EOF while parsing a value\", line: 1, column: 0)"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    take_events();
    auto result = read_answer(parse_ref_response, c.status, c.body);
    auto events = take_events();
    std::string got = result.ok() ? "ok " + result->name : describe(result.error());
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(events, c.events);
  }
}

// A token that is absent or null means there is no next page, but an empty string is kept as a
// token. A caller must therefore test whether the token is present, not whether it is empty.
TEST(CatalogResponses, PagesAndTokens) {
  struct {
    const char* body;
    size_t records;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"data":[],"metadata":{}})", 0, std::nullopt},
      {R"({"data":[],"metadata":{"pagination_token":null}})", 0, std::nullopt},
      {R"({"data":[],"metadata":{"pagination_token":""}})", 0, ""},
      {R"({"data":[{"name":"a","hash":"1"},{"name":"b","hash":"2"}],"metadata":{"pagination_token":"t"}})", 2, "t"},
  };
  for (const auto& c : cases) {
    auto page = read_answer(parse_branches_page, 200, c.body);
    ASSERT_TRUE(page.ok()) << c.body;
    EXPECT_EQ(page->records.size(), c.records);
    EXPECT_EQ(page->next_token, c.token);
  }
  take_events();
  // The first element is good and the second is not: one bad record fails the whole page, and the
  // records before it are not handed out.
  auto bad = read_answer(parse_branches_page, 200, R"({"data":[{"name":"a","hash":"1"},{"name":2}],"metadata":{}})");
  auto events = take_events();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(describe(bad.error()), "InvalidResponse 200");
  ASSERT_EQ(events.size(), 1u);
  // The 58 characters end just after `[1].`, the zero-based position of the bad element. The rest
  // of the text is left open.
  EXPECT_EQ(events[0].substr(0, 58), "ERROR korvane::api Failed to parse API response data: [1].");
  auto not_array = read_answer(parse_tags_page, 200, R"({"data":{},"metadata":{}})");
  EXPECT_FALSE(not_array.ok());
}

// This reader expects the table's members at the top level, with no `data` and `metadata` envelope
// around them. The status matters here: the same branch body is an invalid response under 200,
// with one event, but an untyped API error under 500, with none. An error body in the catalog's
// shape still gives a typed error, and an empty 404 gives an untyped one without type or message.
TEST(CatalogResponses, IcebergRegister) {
  const char* metadata =
      R"({"format-version":2,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1","location":"s3://b/t","last-sequence-number":0,"last-updated-ms":1,"last-column-id":1,"current-schema-id":0,"schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"x","required":true,"type":"long"}]}],"default-spec-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"last-partition-id":999,"default-sort-order-id":0,"sort-orders":[{"order-id":0,"fields":[]}]})";
  std::string ok_body = std::string(R"({"metadata-location":"s3://b/m.json","metadata":)") + metadata + "}";
  struct {
    std::uint16_t status;
    std::string body;
    const char* result;
    size_t events;
  } cases[] = {
      {201, ok_body, "ok", 0},
      {200, kBranch, "InvalidResponse 200", 1},
      {409,
       R"({"error":{"type":"TABLE_EXISTS","message":"m","context":{"table_name":"t","ref":{"type":"BRANCH","name":"main","hash":"h"}}}})",
       "Api 32 409", 0},
      {404, "", "UntypedApi - - 404", 0},
      {500, kBranch, "UntypedApi - - 500", 0},
  };
  for (const auto& c : cases) {
    take_events();
    auto result = read_answer(iceberg::parse_load_table_response, c.status, c.body);
    auto events = take_events();
    EXPECT_EQ(result.ok() ? std::string("ok") : describe(result.error()), c.result) << c.status;
    // Only the number of events is checked, not their text.
    EXPECT_EQ(events.size(), c.events) << c.status;
  }
}

// What the whole text gives on the road that read it before answers were
// read as they arrive: the envelope of the whole text, then the list reader.
std::string whole_page(std::uint16_t status, const std::string& body) {
  // The strings built here must match those of `streamed_page` letter for letter: `invalid: ` for
  // a failure of the envelope, `invalid data: ` for a failure of the list, the described error, or
  // `ok` with the records.
  auto envelope = read_response_envelope(body);
  if (!envelope.ok()) return "invalid: " + envelope.error().display();
  if (auto* failure = std::get_if<RawApiResponse::Error>(&envelope->form)) {
    return describe(error::from_raw_api_error(status, std::move(failure->error)));
  }
  const auto& data = std::get<RawApiResponse::Data>(envelope->form);
  auto records = read_branch_list(data.data.value());
  if (!records.ok()) return "invalid data: " + records.error().text();
  std::string out = "ok";
  for (const Branch& b : *records) out += " " + b.name + "@" + b.hash;
  return out + " next=" + data.metadata.pagination_token.value_or("<none>");
}

// The same page read as it arrives, the texts taken from the log; a reader
// asked for `most` records keeps no more.
std::string streamed_page(std::uint16_t status, const std::string& body, const std::vector<std::size_t>& cuts,
                          std::optional<std::uint64_t> most = std::nullopt) {
  // The failure text is looked up in the log below, so a line left by an earlier body would be
  // taken for this one's.
  take_events();
  auto page = read_answer(*parse_branches_page(most), status, body, cuts);
  auto events = take_events();
  if (page.ok()) {
    std::string out = "ok";
    for (const Branch& b : page->records) out += " " + b.name + "@" + b.hash;
    return out + " next=" + page->next_token.value_or("<none>");
  }
  // The described error of an invalid response holds only the status, so the reason has to come
  // from the log. The two prefixes part after `response`, one going on with ` data: ` and the
  // other with `: `, so neither can match a line of the other kind.
  for (const std::string& e : events) {
    const std::string data = "ERROR korvane::api Failed to parse API response data: ";
    const std::string envelope = "ERROR korvane::api Failed to parse API response: ";
    if (e.starts_with(data)) return "invalid data: " + e.substr(data.size());
    if (e.starts_with(envelope)) return "invalid: " + e.substr(envelope.size());
  }
  // No parse failure was logged, so the answer held an API error, which is described as
  // `whole_page` describes it.
  return describe(page.error());
}

// Pages whose elements are read one by one as they end: every body one
// byte away from a few pages, each cut into two pieces at every place,
// reads to the records, the token and the failure texts of the whole text.
TEST(CatalogResponses, PagesReadAsTheyArriveAgreeWithTheWholeText) {
  // The first seed is an ordinary page with an escaped letter. The second puts `metadata` ahead of
  // `data`, gives one record as an array and another with its members swapped and an unknown one
  // added, and ends with an `error` that is a string and a null `ref`.
  const std::string seeds[] = {
      R"({"data":[{"name":"a","hash":"1"},{"name":"b\u00e9","hash":"2"}],"metadata":{"pagination_token":"t"}})",
      R"({"metadata":{},"data":[["n","h"],{"hash":"h","name":"m","x":[{}]}],"error":"e","ref":null})",
  };
  int bodies = 0, read = 0;
  for (const std::string& seed : seeds) {
    for (const std::string& body : testing::nearby_bodies(seed)) {
      const std::string expected = whole_page(200, body);
      ++bodies;
      // Adds one for a body that still reads to records, for the bounds after the loops.
      read += expected.starts_with("ok");
      ASSERT_EQ(streamed_page(200, body, {}), expected) << body;
      // Cuts fall at 1, 8, 15 and so on: a body of 100 bytes is cut at 15 places, the last one at
      // 99.
      for (std::size_t cut = 1; cut < body.size(); cut += 7)
        ASSERT_EQ(streamed_page(200, body, {cut}), expected) << body << " @" << cut;
    }
  }
  // The sweep must reach records, failures of the syntax and of the data.
  EXPECT_GT(read, 50);
  // More than 100 bodies must fail; otherwise the sweep would compare little but successes.
  EXPECT_LT(read, bodies - 100);
}

// A reader asked for a page's first records keeps those and reads the rest
// as the whole text is read: a later element the list reader refuses, a
// syntax error, an error member after the data, the token and the ref.
TEST(CatalogResponses, APageKeepsTheRecordsAskedForAndReadsTheRest) {
  const std::string five =
      R"([{"name":"a","hash":"1"},{"name":"b","hash":"2"},{"name":"c","hash":"3"},{"name":"d","hash":"4"},)"
      R"({"name":"e","hash":"5"}])";
  const std::string paged = R"({"data":)" + five + R"(,"metadata":{"pagination_token":"t"}})";
  // Such a row takes its expected text from `whole_page` at run time, so the wording of the
  // failure is not repeated here.
  const char* const kWhole = nullptr;  // the failure the whole text gives
  struct {
    // Absent keeps all records, 0 keeps none but still reads the token, and a number above the
    // five in the page changes nothing.
    std::optional<std::uint64_t> most;
    std::string body;
    const char* expected;
  } cases[] = {
      {std::nullopt, paged, "ok a@1 b@2 c@3 d@4 e@5 next=t"},
      {0, paged, "ok next=t"},
      {1, paged, "ok a@1 next=t"},
      {3, paged, "ok a@1 b@2 c@3 next=t"},
      {5, paged, "ok a@1 b@2 c@3 d@4 e@5 next=t"},
      {6, paged, "ok a@1 b@2 c@3 d@4 e@5 next=t"},
      {2,
       R"({"metadata":{"pagination_token":"t"},"data":)" + five + R"(,"ref":{"type":"BRANCH","name":"m","hash":"h"}})",
       "ok a@1 b@2 next=t"},
      {2, R"({"data":)" + five + R"(,"metadata":{"pagination_token":"t"},"ref":7})", kWhole},
      {1, R"({"data":[{"name":"a","hash":"1"},{"name":"b","hash":"2"},{"name":2}],"metadata":{}})", kWhole},
      {1, R"({"data":[{"name":"a","hash":"1"},{"name":"b"}],"metadata":{}})", kWhole},
      {1, R"({"data":[{"name":"a","hash":"1"},{"name":"b","hash":"2",}],"metadata":{}})", kWhole},
      {1, R"({"data":[{"name":"a","hash":"1"},{"name":"b","hash":"2"}],"metadata":{}})", "ok a@1 next=<none>"},
      {1, R"({"data":)" + five + R"(,"metadata":{},"error":{"type":"FORBIDDEN","message":"m","context":{}}})", kWhole},
      {1, R"({"data":)" + five + R"(,"metadata":{},"data":[]})", kWhole},
      {1, R"({"data":)" + five + R"(})", kWhole},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected ? c.expected : whole_page(200, c.body);
    // Guards the table: a row marked `kWhole` must really fail. Were its body valid, the whole
    // text would give all the records and the comparison with a limited page would mean something
    // else.
    ASSERT_FALSE(expected.starts_with("ok") && !c.expected) << c.body;
    // Place 0 stands for the undivided body; from 1 on, the body is cut once at each byte, inside
    // names, escapes and numbers alike.
    for (std::size_t cut = 0; cut < c.body.size(); ++cut) {
      std::vector<std::size_t> cuts;
      if (cut > 0) cuts.push_back(cut);
      ASSERT_EQ(streamed_page(200, c.body, cuts, c.most), expected) << c.body << " @" << cut;
    }
  }
  // A page far longer than asked for: the records kept are the first ones.
  std::string long_page = R"({"data":[)";
  // Records are named by their index, `0` to `99999`, so a name tells which place in the page a
  // kept record came from.
  for (int i = 0; i < 100000; ++i)
    long_page += (i ? R"(,{"name":")" : R"({"name":")") + std::to_string(i) + R"(","hash":"h"})";
  long_page += R"(],"metadata":{"pagination_token":"next"}})";
  // Each record takes at least 23 bytes, so the page is over two million bytes long and both cuts
  // fall well inside the array, far behind the three records kept.
  auto page = read_answer(*parse_branches_page(3), 200, long_page, {4096, 65536});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->records.size(), 3u);
  EXPECT_EQ(page->records[2].name, "2");
  // The token stands after the last record, so finding it shows that the reader went through all
  // the records it did not keep.
  EXPECT_EQ(page->next_token, "next");
}

TEST(CatalogResponses, ARecordReadAsItArrivesAgreesWithTheWholeText) {
  // Bodies where reading in pieces could go astray: a repeated `name`, a key spelled with an
  // escape, a surrogate pair that a cut may split, a record given as an array, a missing member,
  // and an error beside data that is no record.
  const std::string bodies[] = {
      kBranch,
      R"({"data":{"name":"a","hash":"h","name":"b"},"metadata":{}})",
      R"({"data":{"na\u006de":"\u00e9\n\"","hash":"\ud83d\ude00"},"metadata":{"pagination_token":null}})",
      R"({"data":["n","h"],"metadata":{},"ref":null})",
      R"({"data":{"name":"a"},"metadata":{}})",
      R"({"error":{"type":"BRANCH_NOT_FOUND","message":"m","context":{"branch_name":"x"}},"data":1})",
  };
  for (const std::string& body : bodies) {
    take_events();
    // The undivided read sets the expectation, so no row states its own outcome. Status 404 is
    // used throughout: it does not keep data from being a success, and it shows up in the
    // described errors.
    auto whole = read_answer(parse_branch_response, 404, body);
    const std::string expected = whole.ok() ? "ok " + whole->name + "@" + whole->hash : describe(whole.error());
    const auto events = take_events();
    // Both ends are included, so a cut before the first byte and one after the last are tried as
    // well.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      auto streamed = read_answer(parse_branch_response, 404, body, {cut});
      EXPECT_EQ(streamed.ok() ? "ok " + streamed->name + "@" + streamed->hash : describe(streamed.error()), expected)
          << body << " @" << cut;
      // The log must agree too, line for line. Taking the events also empties it for the next cut,
      // so this has to run on each turn of the loop.
      EXPECT_EQ(take_events(), events);
    }
  }
}

}  // namespace
}  // namespace korvane::api
