// The client configuration: which profile, API key, endpoint and user agent
// a client uses. Constructor arguments win over the environment, which wins
// over the profile file. Nothing here throws; errors come back as ConfigError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace korvane::config {

// A parsed absolute URI. The request builders use its scheme and authority.
struct Uri {
  std::string scheme;  // "https"
  std::string host;    // "api.example.com", "[::1]"
  std::string port;    // empty when the URI names none
  std::string path;    // "/" when the URI has no path
  std::string query;   // without "?", empty when none
  std::string text;    // the text it was parsed from

  std::string authority() const { return port.empty() ? host : host + ":" + port; }
  std::string origin() const { return scheme + "://" + authority(); }
};

struct ConfigError {
  enum class Kind : std::uint8_t { LoadFile, Invalid, ProfileNotFound, ApiKeyInvalid, NoApiKey, InvalidUri };

  Kind kind;
  std::error_code io;  // LoadFile: the I/O error
  // LoadFile: the I/O error's text; Invalid: the reader's error;
  // ProfileNotFound: the profile name; InvalidUri: the parser's error kind.
  std::string detail;

  static ConfigError load_file(std::error_code io, std::string text) { return {Kind::LoadFile, io, std::move(text)}; }
  static ConfigError invalid(std::string reader_error) { return {Kind::Invalid, {}, std::move(reader_error)}; }
  static ConfigError profile_not_found(std::string name) { return {Kind::ProfileNotFound, {}, std::move(name)}; }
  static ConfigError api_key_invalid() { return {Kind::ApiKeyInvalid, {}, {}}; }
  static ConfigError no_api_key() { return {Kind::NoApiKey, {}, {}}; }
  static ConfigError invalid_uri(std::string kind) { return {Kind::InvalidUri, {}, std::move(kind)}; }

  // The text the user sees ("No API key found", "Profile 'x' not found", ...).
  std::string display() const;
};

// One profile of the profile file.
struct ConfigProfile {
  std::optional<std::string> active_branch;
  std::optional<std::string> api_endpoint;
  std::optional<std::string> api_key;
  std::map<std::string, std::string> args;
};

struct ClientConfig {
  std::string profile;
  std::optional<std::string> api_key;
  Uri api_endpoint;
  std::string user_agent;
  std::string client_name;
  std::optional<std::string> active_branch;
  std::map<std::string, std::string> args;
  std::string config_path;
};

// The endpoint used when neither the environment nor the profile names one.
std::string_view default_api_endpoint();

// "<client name>/<version> (HEAD:<revision>+, release, <os>/<arch>)".
std::string user_agent_for(std::string_view client_name);

Result<Uri, ConfigError> parse_uri(std::string_view text);

// The profile of that name in the profile file at `path`; the file's profiles
// read with the YAML rules of this format.
Result<ConfigProfile, ConfigError> read_config_file(const std::string& path, std::string_view profile);

// Same rules on text already read; used by read_config_file.
Result<ConfigProfile, ConfigError> parse_config_profile(std::string_view text, std::string_view profile);

// The profile named by KORVANE_PROFILE, else "default".
Result<ClientConfig, ConfigError> load_from_env_profile();
// The named profile of the default profile file, with the environment's key and endpoint.
Result<ClientConfig, ConfigError> load_profile(std::string_view profile);
// The named profile (absent: "default") of the file at `path`; no environment.
Result<ClientConfig, ConfigError> load_from_file(const std::string& path, std::optional<std::string_view> profile);

ClientConfig with_client_name(ClientConfig config, std::string_view client_name);

// The key goes into a request header: it must be present, ASCII and free of
// control characters.
Status<ConfigError> validate_api_key(const ClientConfig& config);

}  // namespace korvane::config
