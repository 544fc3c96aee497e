/*
 * Checks how declared project parameters and the caller's raw values become the parameter list of
 * a job request. Each test builds a project from declarations, hands resolve_parameters a scripted
 * source of organisation info, and compares either the resulting list or the error kind and text.
 * The source counts its calls, because the public key is needed only when a plain secret value has
 * to be encrypted. The tests therefore pin both the result and whether the service was asked at
 * all.
 */
#include "jobs/resolve_parameters.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "grpc/protobuf.h"
#include "project/test_key.h"

namespace korvane::jobs {
namespace {

namespace hw = grpc::helmsward;
using project::ParameterDefault;
using project::ParameterType;
using project::YamlValue;
using Kind = ParameterError::Kind;

// A 1024-bit key has a 128-byte modulus, and RSA ciphertext is as long as the modulus. The length
// check on the encrypted secret further down depends on this size.
std::string generate_pem() { return korvane::testing::generate_pem(1024); }

ParameterDefault declared(ParameterType type, std::optional<YamlValue> fallback = std::nullopt, bool required = false,
                          std::optional<std::string> key = std::nullopt) {
  ParameterDefault d;
  d.type = type;
  d.default_value = std::move(fallback);
  d.required = required;
  d.key = std::move(key);
  return d;
}

project::ProjectFile project_with(std::map<std::string, ParameterDefault> declarations) {
  project::ProjectFile file;
  // The parse result is dereferenced at once, so the literal has to stay a well-formed UUID.
  file.project.id = *project::Uuid::parse("0b5f7cbd-8c49-4b36-a0f0-3e6b1d3c5a11");
  file.parameters = std::move(declarations);
  return file;
}

// Counts the calls, and answers with the organisation it was given.
struct InfoSource {
  std::optional<hw::OrganizationInfo> organization;
  std::optional<grpc::GrpcStatus> failure;
  int calls = 0;

  FetchInfo fetch() {
    // The closure holds a pointer to this InfoSource, so the source has to outlive the fetch. The
    // count goes up before the failure branch, so a failed call is counted too.
    return [this]() -> asio::awaitable<Result<hw::GetKorvaneInfoResponse, grpc::GrpcStatus>> {
      ++calls;
      if (failure) co_return err(*failure);
      hw::GetKorvaneInfoResponse response;
      response.organization_info = organization;
      co_return response;
    };
  }
};

// Takes the source by reference so that the caller can read its call count afterwards. Blocking
// until the coroutine has finished also keeps the source alive for as long as the fetch may use
// it.
Result<std::vector<hw::Parameter>, ParameterError> resolve(InfoSource& info, const project::ProjectFile& file,
                                                           RawParameters parameters) {
  return runtime::run_blocking(resolve_parameters(info.fetch(), file, std::move(parameters)));
}

// One line per parameter, in list order, so a comparison of two texts also checks the order and a
// mismatch prints both lists.
std::string rendered(const std::vector<hw::Parameter>& parameters) {
  std::string text;
  for (const auto& p : parameters) text += grpc::debug_text(p) + "\n";
  return text;
}

TEST(ResolveParameters, ValuesAndDefaultsInNameOrder) {
  auto file = project_with({
      {"a", declared(ParameterType::Int, YamlValue::of_unsigned(3))},
      {"B", declared(ParameterType::Str, YamlValue::of_string("x"))},
      {"flag", declared(ParameterType::Bool)},
      {"ratio", declared(ParameterType::Float, YamlValue::of_double(0.5))},
      {"vault", declared(ParameterType::Vault, YamlValue::of_string("kv/path"))},
      {"sealed", declared(ParameterType::Secret, YamlValue::of_string("Q0lQSEVS"), false, "org-key")},
  });
  struct Case {
    const char* what;
    RawParameters given;
    std::vector<hw::Parameter> expected;
  };
  // Results are ordered by the bytes of the name, so "B" comes before "a". A given value keeps its
  // own type whatever was declared: true for the Int parameter a is sent as a bool, and a string
  // for the Vault parameter is sent as a plain string. Only defaults take the declared type, as
  // kv/path does in the first row.
  const Case cases[] = {
      {"defaults only; an optional without default is left out",
       {},
       {{"B", hw::StrParameterValue{"x"}},
        {"a", hw::IntParameterValue{3}},
        {"ratio", hw::FloatParameterValue{0.5}},
        {"sealed", hw::SecretParameterValue{"Q0lQSEVS", "org-key"}},
        {"vault", hw::VaultParameterValue{"kv/path"}}}},
      {"values keep their Python kind, None counts as absent",
       {{"a", RawParameterValue{true}},
        {"B", std::nullopt},
        {"ratio", RawParameterValue{std::int64_t{2}}},
        {"flag", RawParameterValue{1.5}},
        {"vault", RawParameterValue{std::string("plain")}}},
       {{"B", hw::StrParameterValue{"x"}},
        {"a", hw::BoolParameterValue{true}},
        {"flag", hw::FloatParameterValue{1.5}},
        {"ratio", hw::IntParameterValue{2}},
        {"sealed", hw::SecretParameterValue{"Q0lQSEVS", "org-key"}},
        {"vault", hw::StrParameterValue{"plain"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfoSource info;
    auto got = resolve(info, file, c.given);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(rendered(*got), rendered(c.expected));
    EXPECT_EQ(info.calls, 0);  // a secret default is never encrypted again
  }
}

TEST(ResolveParameters, ErrorsAndTheirKinds) {
  struct Case {
    const char* what;
    std::map<std::string, ParameterDefault> declarations;
    RawParameters given;
    Kind kind;
    std::string text;
  };
  // Unknown names are reported before missing ones, so the row with both a typo and an absent
  // required parameter names the typo. What the caller got wrong is Kind::Value, while a default
  // that does not fit its declared type is Kind::Job. None of these rows may reach the key fetch.
  const Case cases[] = {
      {"undeclared, even as None", {}, {{"x", std::nullopt}}, Kind::Value, "unknown parameter: x"},
      {"undeclared before a missing required one",
       {{"need", declared(ParameterType::Str, std::nullopt, true)}},
       {{"typo", RawParameterValue{std::string("v")}}},
       Kind::Value,
       "unknown parameter: typo"},
      {"required without value or default",
       {{"need", declared(ParameterType::Str, std::nullopt, true)}},
       {{"need", std::nullopt}},
       Kind::Value,
       "missing required parameter: need"},
      {"secret given an int",
       {{"s", declared(ParameterType::Secret)}},
       {{"s", RawParameterValue{std::int64_t{4}}}},
       Kind::Value,
       "Expected string value for parameter 's', got int"},
      {"secret given a bool",
       {{"s", declared(ParameterType::Secret)}},
       {{"s", RawParameterValue{false}}},
       Kind::Value,
       "Expected string value for parameter 's', got bool"},
      {"default of the wrong type",
       {{"n", declared(ParameterType::Int, YamlValue::of_string("many"))}},
       {},
       Kind::Job,
       "invalid value \"String(\\\"many\\\")\" of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfoSource info;
    auto got = resolve(info, project_with(c.declarations), c.given);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(info.calls, 0);
  }
}

TEST(ResolveParameters, OrganisationKeyFailures) {
  const std::string pem = generate_pem();
  struct Case {
    const char* what;
    std::optional<hw::OrganizationInfo> organization;
    std::optional<grpc::GrpcStatus> failure;
    std::string prefix;
  };
  // Only the start of the text is compared, so rows can leave the tail open, such as the detail
  // after "invalid organization-wide public key". The row without a key name carries a valid PEM,
  // so the absent name alone makes it fail. An absent name is an error, but an empty one is
  // accepted, as the next test shows.
  const Case cases[] = {
      {"call fails", std::nullopt, grpc::GrpcStatus{grpc::Code::Unavailable, "down", {}, {}},
       "code: 'The service is currently unavailable', message: \"down\""},
      {"no organisation", std::nullopt, std::nullopt,
       "code: 'Some requested entity was not found', message: \"encryption requested, but no organization-wide "
       "public key found\""},
      {"no key name", hw::OrganizationInfo{"o", "n", "s", std::nullopt, pem}, std::nullopt,
       "code: 'Some requested entity was not found'"},
      {"empty public key", hw::OrganizationInfo{"o", "n", "s", "k", ""}, std::nullopt,
       "code: 'Internal error', message: \"invalid organization-wide public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfoSource info{c.organization, c.failure};
    auto file = project_with({{"s", declared(ParameterType::Secret)}});
    auto got = resolve(info, file, {{"s", RawParameterValue{std::string("v")}}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::Job);
    EXPECT_EQ(got.error().text.substr(0, c.prefix.size()), c.prefix) << got.error().text;
  }
}

TEST(ResolveParameters, SecretsShareOneKeyFetchAndRandomPadding) {
  InfoSource info{hw::OrganizationInfo{"o", "n", "s", "", generate_pem()}};
  auto file = project_with({{"s1", declared(ParameterType::Secret)}, {"s2", declared(ParameterType::Secret)}});
  // Both secrets hold the same plain text. One fetch serves the two, yet their ciphertexts must
  // differ, because the padding is drawn afresh for each encryption; equal results would reveal
  // equal secrets.
  auto got = resolve(info, file,
                     {{"s1", RawParameterValue{std::string("same")}}, {"s2", RawParameterValue{std::string("same")}}});
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(info.calls, 1);
  ASSERT_EQ(got->size(), 2u);
  const auto& first = std::get<hw::SecretParameterValue>((*got)[0].value);
  const auto& second = std::get<hw::SecretParameterValue>((*got)[1].value);
  EXPECT_EQ(first.key, "");              // an empty key name is sent as it is
  // Base64 turns each started group of 3 bytes into 4 characters: 128 bytes make 43 groups, and 43
  // * 4 = 172.
  EXPECT_EQ(first.value->size(), 172u);  // base64 of a 128-byte ciphertext
  EXPECT_NE(first.value, second.value);
}

}  // namespace
}  // namespace korvane::jobs
