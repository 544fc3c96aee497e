#include "api/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::api {
namespace {

// A compact picture of a read envelope, to compare in one table.
std::string describe(const std::string& body) {
  auto r = read_response_envelope(body);
  if (!r.ok()) return "fail: " + r.error().display();
  if (auto* e = std::get_if<RawApiResponse::Error>(&r->form)) {
    std::string out = "error type=" + e->error.type;
    out += " message=" + e->error.message.value_or("<none>");
    out += " context=";
    if (!e->error.context) out += "<none>";
    else out += std::to_string(static_cast<int>(e->error.context->value().kind()));
    return out;
  }
  const auto& d = std::get<RawApiResponse::Data>(r->form);
  std::string out = "data kind=" + std::to_string(static_cast<int>(d.data.value().kind()));
  out += " token=" + d.metadata.pagination_token.value_or("<none>");
  out += " ref=";
  if (!d.ref) out += "<none>";
  else out += std::to_string(static_cast<int>(d.ref->type)) + ":" + d.ref->name + "@" + d.ref->hash;
  return out;
}

constexpr const char* kNoVariant = "fail: data did not match any variant of untagged enum RawApiResponse";

TEST(ResponseEnvelope, FormsAndTheirOrder) {
  // Kinds: 0 null, 5 string, 6 array, 7 object.
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"data":{},"metadata":{}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{"pagination_token":null}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{"pagination_token":"p 2"}})", "data kind=7 token=p 2 ref=<none>"},
      {R"({"data":{}})", kNoVariant},
      {R"({"data":{},"metadata":null})", kNoVariant},
      {R"({"data":[],"metadata":["tok"]})", "data kind=6 token=tok ref=<none>"},
      {R"({"data":[],"metadata":[]})", kNoVariant},
      {R"({"data":[],"metadata":["a","b"]})", kNoVariant},
      {R"({"data":[],"metadata":{"pagination_token":1}})", kNoVariant},
      {R"({"data":[],"metadata":{"pagination_token":"a","pagination_token":"b"}})", kNoVariant},
      {R"({"data":null,"metadata":{}})", "data kind=0 token=<none> ref=<none>"},
      {R"({"error":{"type":"BRANCH_NOT_FOUND","message":"no such branch","context":{"branch_name":"dev"}}})",
       "error type=BRANCH_NOT_FOUND message=no such branch context=7"},
      {R"({"error":{"type":"BRANCH_NOT_FOUND"}})", "error type=BRANCH_NOT_FOUND message=<none> context=<none>"},
      {R"({"error":{"type":"X","message":null,"context":null}})", "error type=X message=<none> context=<none>"},
      {R"({"error":{"type":"X","context":"text"}})", "error type=X message=<none> context=5"},
      {R"({"error":{"message":"m"}})", kNoVariant},
      {R"({"error":{"type":404}})", kNoVariant},
      {R"({"error":{"type":"X","type":"Y"}})", kNoVariant},
      {R"({"error":{"type":"X"},"error":{"type":"X"}})", kNoVariant},
      {R"({"error":["m","X"]})", "error type=X message=m context=<none>"},
      {R"({"error":[null,"X",{}]})", "error type=X message=<none> context=7"},
      {R"({"error":["X"]})", kNoVariant},
      {R"({"error":{"type":"X"},"data":{},"metadata":{}})", "error type=X message=<none> context=<none>"},
      {R"({"error":"boom","data":{},"metadata":{}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"error":{"type":5},"data":"x","metadata":{}})", "data kind=5 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{},"ref":null})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"main","hash":"abc"}})",
       "data kind=7 token=<none> ref=0:main@abc"},
      {R"({"data":{},"metadata":{},"ref":{"hash":"abc","name":"v1","type":"TAG"}})",
       "data kind=7 token=<none> ref=1:v1@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":1,"name":"stable","hash":"abc"}})",
       "data kind=7 token=<none> ref=1:stable@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":3,"name":"stable","hash":"abc"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":{"type":"DETACHED","hash":"abc","name":"x"}})",
       "data kind=7 token=<none> ref=2:@abc"},
      {R"({"data":{},"metadata":{},"ref":["BRANCH","main","abc"]})", "data kind=7 token=<none> ref=0:main@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"main"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"a","name":"b","hash":"h"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":"main"})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":null,"ref":null})", kNoVariant},
      {R"({"data":1,"data":2,"metadata":{}})", kNoVariant},
      {R"({"status":500,"data":{},"request_id":"r","metadata":{"other":[1,{"x":2}]}})",
       "data kind=7 token=<none> ref=<none>"},
      {R"({"error":{"type":"X","status":404,"extra":{}}})", "error type=X message=<none> context=<none>"},
      {"[]", kNoVariant},
      {"\"text\"", kNoVariant},
      {"12", kNoVariant},
      {"null", kNoVariant},
      {"{}", kNoVariant},
      {"", "fail: EOF while parsing a value at line 1 column 0"},
      {"{\"data\":{},\"metadata\":{}}\n   ", "data kind=7 token=<none> ref=<none>"},
      {"{\"data\":{},\"metadata\":{}}\n {}", "fail: trailing characters at line 2 column 2"},
      {"{} x", kNoVariant},
      {"{\"data\":", "fail: EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.body), c.expected) << c.body;
}

TEST(ResponseEnvelope, DataRepeatsKeepTheLaterMemberForRecordReaders) {
  auto r = read_response_envelope(R"({"data":{"name":"a","name":"b"},"metadata":{}})");
  ASSERT_TRUE(r.ok());
  json::Value data = std::get<RawApiResponse::Data>(r->form).data.value();
  // The tree keeps both; the record readers let the later one win.
  EXPECT_EQ(data.size(), 2u);
}

}  // namespace
}  // namespace korvane::api
