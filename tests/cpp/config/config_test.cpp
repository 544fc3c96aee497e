/*
 * Runs the config loaders against a temporary HOME and a controlled environment, and the YAML
 * reading beneath them against short texts. construct chains loading, client name, key override
 * and key validation, and the Precedence table drives it with files, variables and arguments row
 * by row. The other Precedence tests call the loaders directly to look at fields, paths and log
 * events. The ProfileYaml and YamlLimits tests need no files, since they hand their text straight
 * to parse_config_profile and yaml::parse_document.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/env_fixture.h"
#include "config/yaml.h"
#include "core/log.h"
#include "testing/log_capture.h"

namespace korvane::config {
namespace {

// The profile "other" gives a key and nothing else, so rows that select it expect the built-in
// endpoint, while rows that select "default" expect the file's endpoint unless a variable
// overrides it.
constexpr const char* kProfiles =
    "profiles:\n"
    "  default:\n"
    "    api_key: file-key\n"
    "    api_endpoint: https://file.example.com\n"
    "    active_branch: dev\n"
    "    args:\n"
    "      engine: fast\n"
    "  other:\n"
    "    api_key: other-key\n";

// What the Client constructor does with the loaders, so that the table can
// state the precedence as a user sees it.
struct Call {
  // Null means the argument was not passed. An empty string is passed and counts, as the row with
  // an empty api_key shows.
  const char* profile = nullptr;
  const char* api_key = nullptr;
  const char* config_file = nullptr;  // below HOME
};

// Hands back the first failure as its display text, so a row can compare it with a plain string.
Result<ClientConfig, std::string> construct(const std::string& home, const Call& call) {
  // The file is tested first, so a call with both a file and a profile looks that profile up in
  // that file. With neither argument the choice of profile is left to load_from_env_profile, which
  // is where KORVANE_PROFILE counts: set to "other", it leads to other-key.
  Result<ClientConfig, ConfigError> loaded =
      call.config_file != nullptr
          ? load_from_file(home + "/" + call.config_file,
                           call.profile ? std::optional<std::string_view>(call.profile) : std::nullopt)
      : call.profile != nullptr ? load_profile(call.profile)
                                : load_from_env_profile();
  // Returning before the override makes a missing profile fail even when an api_key argument is
  // given.
  if (!loaded.ok()) return err(loaded.error().display());
  ClientConfig config = with_client_name(std::move(*loaded), "korvane-pysdk");
  // The override comes before validation so that an argument is checked like a loaded key:
  // "key\x7f" is refused. Testing the pointer and not the text lets an empty argument stand as the
  // key.
  if (call.api_key != nullptr) config.api_key = call.api_key;
  // A config can load without a key, and its absence is noticed here: no file and no variable
  // loads well, then ends with "No API key found".
  auto checked = validate_api_key(config);
  if (!checked.ok()) return err(checked.error().display());
  return config;
}

// An aggregate, so the order of the members is the order of the values in each row. Success rows
// give a null error followed by the three expected values.
struct PrecedenceCase {
  const char* name;
  // Intermediate directories are created by write_file, so the path ".korvane/config.yaml/x" turns
  // config.yaml itself into a directory.
  std::vector<std::pair<const char*, const char*>> files;  // path below HOME, content
  // For the three variables null leaves the variable unset, whereas "" sets it to empty. The
  // results differ: with kProfiles an unset key falls back to file-key, an empty one stays empty.
  const char* env_key;
  const char* env_endpoint;
  const char* env_profile;
  Call call;
  // Either the error text, or the resolved key, endpoint and profile.
  const char* error;
  // Read only when error is null. Error rows stop short of these members, which aggregate
  // initialization then makes null.
  const char* key;
  const char* endpoint;
  const char* profile;
};

// Deriving from the fixture gives the table test access to the protected SetUp and TearDown, which
// it calls between rows.
class Precedence : public korvane::testing::TempEnvTest {};

// The rows pin this order. Key: argument, KORVANE_API_KEY, profile. Endpoint:
// KORVANE_API_ENDPOINT, profile, built-in default. Profile name: argument, KORVANE_PROFILE,
// "default". A config file argument leaves the variables out, so with all three set the row still
// expects file-key.
TEST_F(Precedence, ResolvesKeyEndpointAndProfileFromTheFirstSourceThatGivesThem) {
  // Owns the characters that D points to, so it must outlive the table and stay unchanged.
  const std::string def(default_api_endpoint());
  const char* D = def.c_str();
  const char* yaml = ".korvane/config.yaml";
  // A present file is held to stricter rules than an absent one: with an environment key, an
  // unknown profile passes when there is no file but fails when the file lacks it, and an empty
  // file or a directory in its place fails too. Rows with two faults fix the order of checks, as
  // where a bad endpoint is reported ahead of the missing key.
  const std::vector<PrecedenceCase> cases = {
      {"no file, env key", {}, "env-key", nullptr, nullptr, {}, nullptr, "env-key", D, "default"},
      {"no file, env key, unknown profile argument",
       {},
       "env-key",
       nullptr,
       nullptr,
       {.profile = "nowhere"},
       nullptr,
       "env-key",
       D,
       "nowhere"},
      {"no file, no key", {}, nullptr, nullptr, nullptr, {}, "No API key found"},
      {"profile file only",
       {{yaml, kProfiles}},
       nullptr,
       nullptr,
       nullptr,
       {},
       nullptr,
       "file-key",
       "https://file.example.com",
       "default"},
      {"env key over file",
       {{yaml, kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {},
       nullptr,
       "env-key",
       "https://file.example.com",
       "default"},
      {"env endpoint over file",
       {{yaml, kProfiles}},
       nullptr,
       "https://env.example.com:8443",
       nullptr,
       {},
       nullptr,
       "file-key",
       "https://env.example.com:8443",
       "default"},
      {"empty env key counts as set",
       {{yaml, kProfiles}},
       "",
       nullptr,
       nullptr,
       {},
       nullptr,
       "",
       "https://file.example.com",
       "default"},
      {"env key that is not UTF-8 does not count",
       {{yaml, kProfiles}},
       "\xff",
       nullptr,
       nullptr,
       {},
       nullptr,
       "file-key",
       "https://file.example.com",
       "default"},
      {"KORVANE_PROFILE that is not UTF-8 does not count",
       {{yaml, kProfiles}},
       nullptr,
       nullptr,
       "\xff",
       {},
       nullptr,
       "file-key",
       "https://file.example.com",
       "default"},
      {"KORVANE_PROFILE picks the profile",
       {{yaml, kProfiles}},
       nullptr,
       nullptr,
       "other",
       {},
       nullptr,
       "other-key",
       D,
       "other"},
      {"profile argument over KORVANE_PROFILE",
       {{yaml, kProfiles}},
       nullptr,
       nullptr,
       "other",
       {.profile = "default"},
       nullptr,
       "file-key",
       "https://file.example.com",
       "default"},
      {"api_key argument over env and file",
       {{yaml, kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {.api_key = "arg-key"},
       nullptr,
       "arg-key",
       "https://file.example.com",
       "default"},
      {"empty KORVANE_PROFILE", {{yaml, kProfiles}}, nullptr, nullptr, "", {}, "Profile '' not found"},
      {"profile missing from file",
       {{yaml, kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {.profile = "missing"},
       "Profile 'missing' not found"},
      {"loading error wins over api_key argument",
       {{yaml, kProfiles}},
       nullptr,
       nullptr,
       nullptr,
       {.profile = "missing", .api_key = "arg-key"},
       "Profile 'missing' not found"},
      {"config_file_path ignores the environment",
       {{"elsewhere.yaml", kProfiles}},
       "env-key",
       "https://env.example.com",
       "other",
       {.config_file = "elsewhere.yaml"},
       nullptr,
       "file-key",
       "https://file.example.com",
       "default"},
      {"config_file_path with profile argument",
       {{"elsewhere.yaml", kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {.profile = "other", .config_file = "elsewhere.yaml"},
       nullptr,
       "other-key",
       D,
       "other"},
      {"config_file_path with api_key argument",
       {{"elsewhere.yaml", kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {.api_key = "arg-key", .config_file = "elsewhere.yaml"},
       nullptr,
       "arg-key",
       "https://file.example.com",
       "default"},
      {"config_file_path missing",
       {},
       "env-key",
       nullptr,
       nullptr,
       {.config_file = "absent.yaml"},
       "Failed to load config file"},
      {"config_file_path with unknown profile",
       {{"elsewhere.yaml", kProfiles}},
       "env-key",
       nullptr,
       nullptr,
       {.profile = "bare", .config_file = "elsewhere.yaml"},
       "Profile 'bare' not found"},
      {"config.yaml wins over config.yml",
       {{yaml, "profiles: {default: {api_key: from-yaml}}"},
        {".korvane/config.yml", "profiles: {default: {api_key: from-yml}}"}},
       nullptr,
       nullptr,
       nullptr,
       {},
       nullptr,
       "from-yaml",
       D,
       "default"},
      {"config.yml alone",
       {{".korvane/config.yml", "profiles: {default: {api_key: from-yml}}"}},
       nullptr,
       nullptr,
       nullptr,
       {},
       nullptr,
       "from-yml",
       D,
       "default"},
      {"bad env endpoint before key problem", {}, nullptr, "https://bad host", nullptr, {}, "Invalid URI"},
      {"bad profile endpoint",
       {{yaml, "profiles: {default: {api_key: k, api_endpoint: 'not a uri'}}"}},
       nullptr,
       nullptr,
       nullptr,
       {},
       "Invalid URI"},
      {"accented key", {}, "cl\xc3\xa9", nullptr, nullptr, {}, "API key contains invalid characters"},
      {"key with CR LF", {}, "key\r\nX-Injected: 1", nullptr, nullptr, {}, "API key contains invalid characters"},
      {"key with DEL", {}, nullptr, nullptr, nullptr, {.api_key = "key\x7f"}, "API key contains invalid characters"},
      {"empty api_key argument passes", {}, nullptr, nullptr, nullptr, {.api_key = ""}, nullptr, "", D, "default"},
      {"key with spaces passes",
       {},
       "a key with spaces",
       nullptr,
       nullptr,
       {},
       nullptr,
       "a key with spaces",
       D,
       "default"},
      {"empty profile file", {{yaml, ""}}, "env-key", nullptr, nullptr, {}, "Invalid configuration"},
      {"profiles without value",
       {{yaml, "profiles:\n"}},
       "env-key",
       nullptr,
       nullptr,
       {},
       "Profile 'default' not found"},
      {"api_key twice",
       {{yaml, "profiles:\n  default:\n    api_key: a\n    api_key: b\n"}},
       nullptr,
       nullptr,
       nullptr,
       {},
       "Invalid configuration"},
      {"unlisted profile key ignored",
       {{yaml, "profiles:\n  default:\n    api_key: a\n    colour: blue\n"}},
       nullptr,
       nullptr,
       nullptr,
       {},
       nullptr,
       "a",
       D,
       "default"},
      {"config.yaml is a directory",
       {{".korvane/config.yaml/x", ""}},
       "env-key",
       nullptr,
       nullptr,
       {},
       "Failed to load config file"},
  };
  for (const auto& c : cases) {
    // The assertions below share their source lines between rows, so this name is what tells a
    // failing row from the others.
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once and will run TearDown after the body, so calling
    // them in this order keeps the pairs matched. Reversed, SetUp would save the row's own
    // variables as the ones to restore. Without the pair, files and variables of one row would
    // reach the next.
    TearDown();
    SetUp();
    for (const auto& [path, content] : c.files) write_file(path, content);
    // SetUp has just cleared these variables, so a null member needs no call.
    if (c.env_key) ::setenv("KORVANE_API_KEY", c.env_key, 1);
    if (c.env_endpoint) ::setenv("KORVANE_API_ENDPOINT", c.env_endpoint, 1);
    if (c.env_profile) ::setenv("KORVANE_PROFILE", c.env_profile, 1);
    auto got = construct(home_.string(), c.call);
    // The whole error text is compared, not a part of it. The continue is needed because a failed
    // result holds no config for the checks below.
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    // These two stop the test before an empty result or an empty optional is dereferenced. A
    // failed ASSERT leaves the whole test, so later rows are then not run.
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->api_key.has_value());
    EXPECT_EQ(*got->api_key, c.key);
    // The text must be as the source wrote it: port 8443 stays and no trailing slash is added.
    EXPECT_EQ(got->api_endpoint.text, c.endpoint);
    EXPECT_EQ(got->profile, c.profile);
  }
}

// Calls load_profile without the key validation of construct, which is why the second half can
// succeed with no key.
TEST_F(Precedence, KeepsTheProfileDefaultsAndTheChosenPath) {
  std::string path = write_file(".korvane/config.yaml", kProfiles);
  auto got = load_profile("default");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->active_branch, "dev");
  EXPECT_EQ(got->args, (std::map<std::string, std::string>{{"engine", "fast"}}));
  EXPECT_EQ(got->config_path, path);
  EXPECT_EQ(got->api_endpoint.scheme, "https");
  EXPECT_EQ(got->api_endpoint.authority(), "file.example.com");

  // Without a file the path that was tried is kept, and the profile is empty.
  std::filesystem::remove(path);
  // Neither config.yaml nor config.yml exists now, and the path kept is the config.yaml one.
  got = load_profile("default");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->config_path, path);
  EXPECT_FALSE(got->active_branch.has_value());
  EXPECT_TRUE(got->args.empty());
  EXPECT_FALSE(got->api_key.has_value());
}

// Rebuilding the text from the scheme and the host alone shows that the default has no port, path
// or trailing slash, since any of these would make the two strings differ.
TEST_F(Precedence, DefaultEndpointIsHttpsHostWithoutPath) {
  auto uri = parse_uri(default_api_endpoint());
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->scheme, "https");
  EXPECT_EQ(default_api_endpoint(), "https://" + uri->host);
}

TEST_F(Precedence, LogsWhichFileWasLoadedOrThatNoneWasFound) {
  // Restricts the capture to one target, so that events of other parts cannot upset the count and
  // the indexes below.
  korvane::testing::set_log_filter([](log::Level, std::string_view target) { return target == "korvane::config"; });
  ASSERT_TRUE(load_profile("default").ok());
  std::string path = write_file(".korvane/config.yaml", kProfiles);
  ASSERT_TRUE(load_profile("default").ok());
  // Three loads but two events: this failing one is reported through its result and logs nothing.
  ASSERT_FALSE(load_from_file(home_.string() + "/absent.yaml", std::nullopt).ok());
  auto events = korvane::testing::log_events();
  // Must be an ASSERT, since the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "no config file found");
  EXPECT_EQ(events[0].fields_text(), "");
  EXPECT_EQ(events[1].message, "loaded config file");
  EXPECT_EQ(events[1].fields_text(), "path=" + path + ";");
}

TEST(UserAgent, NamesClientVersionRevisionAndPlatform) {
  ClientConfig config = with_client_name(ClientConfig{}, "korvane-pysdk");
  EXPECT_EQ(config.client_name, "korvane-pysdk");
  // regex_match has to cover the whole string, so extra text at either end fails. The revision is
  // seven lowercase hex digits or "unknown", followed by a literal plus: "korvane-pysdk/0.2.0-rc.1
  // (HEAD:unknown+, release, linux/x86_64)" would pass.
  EXPECT_TRUE(std::regex_match(config.user_agent,
                               std::regex(R"(korvane-pysdk/0\.2\.0-rc\.1 \(HEAD:([0-9a-f]{7}|unknown)\+, release, )"
                                          R"((linux|macos)/(x86_64|aarch64)\))")))
      << config.user_agent;
  // Every byte must be acceptable in a header value.
  for (unsigned char c : config.user_agent) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
}

// A row with a null key expects a failure, and its args are then not looked at.
struct ProfileCase {
  const char* name;
  const char* yaml;
  // Expected api_key ("<absent>" for none) and the args rendered "k=v;", or nullptr for Invalid.
  const char* key;
  const char* args;
};

// Nulls and duplicates depend on the place. For api_key a plain ~, NULL, Null or nothing means
// absent, while quoted forms and nUll are text; in args a plain ~ stays the text "~". A later
// duplicate wins among args and among profile names, but a second top-level profiles is an error.
TEST(ProfileYaml, ReadsScalarsNullsAndDuplicatesByTheFormatsRules) {
  const std::vector<ProfileCase> cases = {
      {"unquoted number is its digits", "profiles: {default: {api_key: 0012345}}", "0012345", ""},
      {"float keeps its text", "profiles: {default: {api_key: 1.50}}", "1.50", ""},
      {"tilde is absent", "profiles: {default: {api_key: ~}}", "<absent>", ""},
      {"null forms are absent", "profiles:\n  default:\n    api_key: NULL\n", "<absent>", ""},
      {"Null is absent", "profiles: {default: {api_key: Null}}", "<absent>", ""},
      {"empty is absent", "profiles:\n  default:\n    api_key:\n", "<absent>", ""},
      {"quoted tilde is text", "profiles: {default: {api_key: \"~\"}}", "~", ""},
      {"quoted null is text", "profiles: {default: {api_key: 'null'}}", "null", ""},
      {"nUll is text", "profiles: {default: {api_key: nUll}}", "nUll", ""},
      {"literal block", "profiles:\n  default:\n    api_key: |\n      abc\n", "abc\n", ""},
      {"sequence key is invalid", "profiles: {default: {api_key: [a]}}", nullptr, nullptr},
      {"mapping key is invalid", "profiles: {default: {api_key: {a: b}}}", nullptr, nullptr},
      {"args without null handling", "profiles:\n  default:\n    args:\n      a: ~\n      b:\n      c: 007\n",
       "<absent>", "a=~;b=;c=007;"},
      {"args later duplicate wins", "profiles: {default: {args: {a: 1, a: 2}}}", "<absent>", "a=2;"},
      {"args nested value invalid", "profiles: {default: {args: {a: [1]}}}", nullptr, nullptr},
      {"args as a list invalid", "profiles: {default: {args: [a]}}", nullptr, nullptr},
      {"args empty value", "profiles:\n  default:\n    args:\n", "<absent>", ""},
      {"later duplicate profile wins", "profiles:\n  default: {api_key: a}\n  default: {api_key: b}\n", "b", ""},
      {"profile with empty value", "profiles:\n  default:\n", "<absent>", ""},
      {"profile as scalar invalid", "profiles: {default: 5}", nullptr, nullptr},
      {"alias followed", "base: &b {api_key: shared}\nprofiles:\n  default: *b\n", "shared", ""},
      {"unknown alias invalid", "profiles:\n  default: *nowhere\n", nullptr, nullptr},
      {"unlisted top-level key", "version: [1, 2]\nprofiles: {default: {api_key: k}}\n", "k", ""},
      {"missing profiles", "version: 1\n", nullptr, nullptr},
      {"profiles twice", "profiles: {}\nprofiles: {}\n", nullptr, nullptr},
      {"non-scalar field key", "profiles: {default: {[a]: b}}", nullptr, nullptr},
      {"top-level sequence", "- profiles\n", nullptr, nullptr},
      {"two documents", "profiles: {default: {}}\n---\nprofiles: {}\n", nullptr, nullptr},
      {"comment only", "# nothing here\n", nullptr, nullptr},
      {"syntax error", "profiles: {default: [\n", nullptr, nullptr},
      {"invalid UTF-8", "profiles: {default: {api_key: \"\xff\"}}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text goes in directly, so neither files nor variables play a part and TEST is enough
    // without the fixture.
    auto got = parse_config_profile(c.yaml, "default");
    if (c.key == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ConfigError::Kind::Invalid);
      // The display text is the same for each invalid row; the reason is kept in detail, which the
      // next test reads.
      EXPECT_EQ(got.error().display(), "Invalid configuration");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().detail;
    // The marker keeps an absent key apart from one that is present but empty.
    EXPECT_EQ(got->api_key.value_or("<absent>"), c.key);
    std::string args;
    // The map yields its keys in sorted order, so the rendering is stable whatever order the YAML
    // had: "a=~;b=;c=007;".
    for (const auto& [k, v] : got->args) args += k + "=" + v + ";";
    EXPECT_EQ(args, c.args);
  }
}

// Looks for a fragment of detail, so wording around it may change, but the record or field at
// fault has to be named.
TEST(ProfileYaml, ReaderErrorNamesTheRecordAndTheField) {
  struct {
    const char* yaml;
    const char* contains;
  } cases[] = {
      {"other: 1\n", "missing field `profiles`"},
      {"profiles: {default: {api_key: a, api_key: b}}", "duplicate field `api_key`"},
      {"- a\n", "expected struct Config"},
      {"profiles: {default: [a]}", "expected struct ConfigProfile"},
      {"profiles: {default: {[a]: b}}", "expected field identifier"},
  };
  for (const auto& c : cases) {
    auto got = parse_config_profile(c.yaml, "default");
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_NE(got.error().detail.find(c.contains), std::string::npos) << got.error().detail;
  }
}

// Each alias counts as the node it names, so the counts below are what a
// copy of the document would hold: the bound is exact on both sides.
TEST(YamlLimits, CountAliasesAsWhatTheyNameUpToTheBound) {
  // Both numbers are the exact totals after expanding aliases; a change to how nodes or text are
  // counted means working them out again.
  struct Case {
    const char* name;
    const char* yaml;
    std::size_t nodes;       // what the document stands for
    std::size_t text_bytes;  // likewise, scalar texts and tags
  };
  // A sequence or mapping is one node plus its contents. In the third row a is 2 nodes, and b is 1
  // + 2 + 2 = 5; the whole is 1 + 2 + 5 + 5 = 13, with 2 + 4 + 4 = 10 text bytes. Tags add their
  // length, so "!t ab" is 4 bytes, and an aliased key is counted again: 1 + (2 + 1) + (2 + 1) = 7.
  const Case cases[] = {
      {"no alias", "[ab, cd]", 3, 4},
      {"alias of a sequence", "[&a [ab, cd], *a, *a]", 10, 12},
      {"alias inside an anchor", "[&a [ab], &b [*a, *a], *b]", 13, 10},
      {"alias of a long scalar", "[&s abcdefghij, *s, *s]", 4, 30},
      {"tags count as text", "[!t ab, !t ab]", 3, 8},
      {"aliased mapping keys", "{&k [ab]: 1, *k : 2}", 7, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits equal to the totals must pass, so the bound is inclusive.
    EXPECT_TRUE(yaml::parse_document(c.yaml, {.nodes = c.nodes, .text_bytes = c.text_bytes}).ok());
    // One limit is lowered by one while the other stays at its exact total, so each refusal can be
    // put down to the limit under test.
    auto fewer_nodes = yaml::parse_document(c.yaml, {.nodes = c.nodes - 1, .text_bytes = c.text_bytes});
    ASSERT_FALSE(fewer_nodes.ok());
    EXPECT_NE(fewer_nodes.error().message.find("excessive aliasing"), std::string::npos);
    auto less_text = yaml::parse_document(c.yaml, {.nodes = c.nodes, .text_bytes = c.text_bytes - 1});
    ASSERT_FALSE(less_text.ok());
    EXPECT_NE(less_text.error().message.find("excessive aliasing"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::config
