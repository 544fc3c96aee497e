/*
 * Builds a ClientConfig from environment variables, a YAML profile file and built-in defaults.
 * load_from_env_profile picks a profile name and hands it to load_profile, which finds the file
 * under the home directory and lets the environment override it; load_from_file takes a given path
 * and ignores the environment. Both read through read_config_file and finish in build_config,
 * where the chosen endpoint text is parsed. A missing key does not stop a load: validate_api_key
 * is the separate step that reports it.
 */
#include "config/config.h"

#include <curl/curl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "config/yaml.h"
#include "core/file_read.h"
#include "core/log.h"
#include "core/version.h"

#ifndef KORVANE_SOURCE_REVISION
#define KORVANE_SOURCE_REVISION "unknown"
#endif
#ifndef KORVANE_PUBLIC_API_HOST
#define KORVANE_PUBLIC_API_HOST "api.korvane.com"
#endif

namespace korvane::config {
namespace {

constexpr std::string_view kTarget = "korvane::config";
// Far above any real profile, and no more than the user meant to write.
constexpr std::size_t kProfileFileLimit = 4 * 1024 * 1024;
// Joined from adjacent literals at compile time, so KORVANE_PUBLIC_API_HOST must be a string
// literal without a scheme.
constexpr std::string_view kDefaultEndpoint = "https://" KORVANE_PUBLIC_API_HOST;

// The platform the module was built for, as the user agent names it.
#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif
#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A variable counts only when it is set and valid UTF-8; empty counts as set.
std::optional<std::string> env_var(const char* name) {
  // Text that is not valid UTF-8 reads as unset, so the caller falls back to its next source
  // instead of failing.
  const char* value = std::getenv(name);
  if (value == nullptr || !yaml::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The indexes into fields follow the order of the names passed to record_fields, so the two must
// change together. A null entry means the key is absent.
Result<ConfigProfile, yaml::Error> read_profile(const yaml::Node& node) {
  KORVANE_TRY(auto fields,
              yaml::record_fields(node, "struct ConfigProfile", {"active_branch", "api_endpoint", "api_key", "args"}));
  ConfigProfile profile;
  KORVANE_TRY(profile.active_branch, yaml::optional_text(fields[0]));
  KORVANE_TRY(profile.api_endpoint, yaml::optional_text(fields[1]));
  KORVANE_TRY(profile.api_key, yaml::optional_text(fields[2]));
  if (fields[3] != nullptr) {
    KORVANE_TRY(auto entries, yaml::map_entries(*fields[3], "a map"));
    for (const auto& [key, value] : entries) {
      KORVANE_TRY(std::string name, yaml::key_text(*key));
      KORVANE_TRY(std::string text, yaml::scalar_text(*value));
      // When a name comes twice, the later value replaces the earlier one.
      profile.args.insert_or_assign(std::move(name), std::move(text));
    }
  }
  return profile;
}

// Reads the whole document, every profile included, so that a malformed
// profile is reported whichever one was asked for.
Result<std::map<std::string, ConfigProfile>, yaml::Error> read_profiles(std::string_view text) {
  if (!yaml::valid_utf8(text)) return err(yaml::Error{"invalid UTF-8", {}});
  KORVANE_TRY(yaml::NodePtr root, yaml::parse_document(text));
  KORVANE_TRY(auto fields, yaml::record_fields(*root, "struct Config", {"profiles"}));
  // The profiles key is required: a document without it is an error, not an empty set of profiles.
  if (fields[0] == nullptr) return err(yaml::missing_field(*root, "profiles"));
  KORVANE_TRY(auto entries, yaml::map_entries(*fields[0], "a map"));
  std::map<std::string, ConfigProfile> profiles;
  for (const auto& [key, value] : entries) {
    KORVANE_TRY(std::string name, yaml::key_text(*key));
    KORVANE_TRY(ConfigProfile profile, read_profile(*value));
    profiles.insert_or_assign(std::move(name), std::move(profile));
  }
  return profiles;
}

// An unset, empty or non-UTF-8 HOME falls through to the password database entry of the real user
// id.
Result<std::string, ConfigError> home_directory() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  // getpwuid_r puts the strings that pw points to in this buffer, so pw_dir has to be copied out
  // before the buffer goes away. An entry too large for it makes the call fail and ends in the
  // error below.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return err(ConfigError::load_file(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "No $HOME found for the current user"));
}

// Every stat failure counts as absent, including a directory that may not be searched. Symbolic
// links are followed.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Callers settle the key and endpoint beforehand; the api_key and api_endpoint still inside
// profile are ignored here.
Result<ClientConfig, ConfigError> build_config(std::string_view profile_name, std::optional<std::string> api_key,
                                               std::string endpoint_text, ConfigProfile profile, std::string path) {
  KORVANE_TRY(Uri endpoint, parse_uri(endpoint_text));
  ClientConfig config;
  config.profile = std::string(profile_name);
  config.api_key = std::move(api_key);
  config.api_endpoint = std::move(endpoint);
  config.client_name = "default";
  config.user_agent = user_agent_for(config.client_name);
  config.active_branch = std::move(profile.active_branch);
  config.args = std::move(profile.args);
  config.config_path = std::move(path);
  return config;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// A part the URL does not have gives an empty string, the same as a failed lookup. The text
// belongs to libcurl and must be released with curl_free, hence the owner around raw during the
// copy.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::LoadFile: return "Failed to load config file";
    case Kind::Invalid: return "Invalid configuration";
    case Kind::ProfileNotFound: return fmt::format("Profile '{}' not found", detail);
    case Kind::ApiKeyInvalid: return "API key contains invalid characters";
    case Kind::NoApiKey: return "No API key found";
    case Kind::InvalidUri: return "Invalid URI";
  }
  return {};
}

std::string_view default_api_endpoint() { return kDefaultEndpoint; }

std::string user_agent_for(std::string_view client_name) {
  return fmt::format("{}/{} (HEAD:{}+, release, {}/{})", client_name, kVersion, KORVANE_SOURCE_REVISION, kOs, kArch);
}

Result<Uri, ConfigError> parse_uri(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return err(ConfigError::invalid_uri("out of memory"));
  std::string owned(text);
  // An embedded NUL would silently cut the text short.
  if (owned.find('\0') != std::string::npos) return err(ConfigError::invalid_uri("malformed input"));
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
  if (rc != CURLUE_OK) return err(ConfigError::invalid_uri(curl_url_strerror(rc)));
  Uri uri;
  uri.scheme = url_part(url.get(), CURLUPART_SCHEME);
  uri.host = url_part(url.get(), CURLUPART_HOST);
  uri.port = url_part(url.get(), CURLUPART_PORT);
  uri.path = url_part(url.get(), CURLUPART_PATH);
  uri.query = url_part(url.get(), CURLUPART_QUERY);
  uri.text = std::move(owned);
  if (uri.host.empty()) return err(ConfigError::invalid_uri("no host name in the URL"));
  return uri;
}

Result<ConfigProfile, ConfigError> parse_config_profile(std::string_view text, std::string_view profile) {
  auto profiles = read_profiles(text);
  if (!profiles.ok()) return err(ConfigError::invalid(profiles.error().to_string()));
  auto found = profiles->find(std::string(profile));
  if (found == profiles->end()) return err(ConfigError::profile_not_found(std::string(profile)));
  return std::move(found->second);
}

Result<ConfigProfile, ConfigError> read_config_file(const std::string& path, std::string_view profile) {
  auto text = file::read_small(path, kProfileFileLimit);
  if (!text.ok()) {
    // The code is kept beside the text because load_profile compares it to tell a missing file
    // from one that cannot be read.
    const std::error_code io = file::error_code_of(text.error());
    return err(ConfigError::load_file(io, io.message()));
  }
  KORVANE_TRY(ConfigProfile found, parse_config_profile(*text, profile));
  KORVANE_DEBUG(kTarget, "loaded config file", {"path", path});
  return found;
}

Result<ClientConfig, ConfigError> load_from_env_profile() {
  // A variable that is set but empty does not give "default"; it asks for the profile whose name
  // is the empty string.
  std::string profile = env_var("KORVANE_PROFILE").value_or("default");
  return load_profile(profile);
}

Result<ClientConfig, ConfigError> load_profile(std::string_view profile_name) {
  std::optional<std::string> env_key = env_var("KORVANE_API_KEY");
  std::optional<std::string> env_endpoint = env_var("KORVANE_API_ENDPOINT");
  // A failure here returns at once. It carries the same no_such_file_or_directory code as a
  // missing file, but never reaches the check below that tolerates one.
  KORVANE_TRY(std::string home, home_directory());
  std::string dir = home + "/.korvane/";
  std::string path = dir + "config.yaml";
  // config.yaml wins when both exist. When neither does, path keeps the .yaml name and still ends
  // up in config_path.
  if (!path_exists(path) && path_exists(dir + "config.yml")) path = dir + "config.yml";

  ConfigProfile profile;
  auto read = read_config_file(path, profile_name);
  if (read.ok()) {
    // Only an absent file is tolerated, and then any profile name is accepted with empty settings.
    // A malformed file, an unreadable one or one lacking the named profile is returned as an
    // error.
    profile = std::move(*read);
  } else if (read.error().kind == ConfigError::Kind::LoadFile &&
             read.error().io == std::errc::no_such_file_or_directory) {
    KORVANE_DEBUG(kTarget, "no config file found");
  } else {
    return err(std::move(read).error());
  }

  // The choice goes by presence, not content: an empty KORVANE_API_ENDPOINT is still taken and
  // handed to parse_uri, without falling back to the profile.
  std::string endpoint = env_endpoint           ? *env_endpoint
                         : profile.api_endpoint ? *profile.api_endpoint
                                                : std::string(kDefaultEndpoint);
  // Copied out of profile, which is moved into build_config on the next line.
  std::optional<std::string> key = env_key ? env_key : profile.api_key;
  return build_config(profile_name, std::move(key), std::move(endpoint), std::move(profile), std::move(path));
}

// Unlike load_profile, a missing file is an error here, since the caller named it.
Result<ClientConfig, ConfigError> load_from_file(const std::string& path,
                                                 std::optional<std::string_view> profile_name) {
  std::string_view name = profile_name.value_or("default");
  KORVANE_TRY(ConfigProfile profile, read_config_file(path, name));
  std::string endpoint = profile.api_endpoint.value_or(std::string(kDefaultEndpoint));
  std::optional<std::string> key = profile.api_key;
  return build_config(name, std::move(key), std::move(endpoint), std::move(profile), path);
}

ClientConfig with_client_name(ClientConfig config, std::string_view client_name) {
  config.client_name = std::string(client_name);
  // The user agent embeds the client name, so both have to change together.
  config.user_agent = user_agent_for(client_name);
  return config;
}

Status<ConfigError> validate_api_key(const ClientConfig& config) {
  if (!config.api_key) return err(ConfigError::no_api_key());
  // Accepts bytes 0x20 to 0x7E: a space passes, while a newline (0x0A) left at the end of a pasted
  // key is refused. Reading them as unsigned char keeps bytes from 0x80 up from turning negative
  // where char is signed.
  for (unsigned char c : *config.api_key) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return err(ConfigError::api_key_invalid());
  }
  return {};
}

}  // namespace korvane::config
