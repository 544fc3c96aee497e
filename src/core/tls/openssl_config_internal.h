// The decision apart from the process, so that it can be tested on paths
// laid out by hand, and its effect in a child process of a test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::tls {

struct OpenSslPaths {
  std::string config_file;
  std::string modules_dir;
};

// What a libcrypto loaded from `libcrypto_file` reads, given the value of
// OPENSSL_CONF (null when unset): nothing to settle when it is not the
// wheel's copy, which auditwheel puts in korvane.libs.
std::optional<OpenSslPaths> bundled_openssl_paths(const std::filesystem::path& libcrypto_file,
                                                  const char* openssl_conf);

// Initialises libcrypto and libssl with those paths; false when OpenSSL
// reports the configuration as failed (a file that asks for diagnostics).
bool initialise_openssl(const OpenSslPaths& paths);

}  // namespace korvane::tls
