#include "core/tls/openssl_config.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "core/tls/openssl_config_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::tls {
namespace {

namespace fs = std::filesystem;

class OpenSslConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-openssl-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "site" / "korvane.libs");
    fs::create_directories(dir_ / "conf.d");
    // OpenSSL's own recipe for the legacy algorithms, as a system may have it.
    std::ofstream(dir_ / "legacy.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                          "[providers]\ndefault = on\nlegacy = on\n"
                                          "[on]\nactivate = 1\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(OpenSslConfig, WhatTheWheelsCopyReads) {
  const std::string libs = path("site/korvane.libs");
  const std::string own = libs + "/openssl.cnf";
  struct Case {
    const char* name;
    std::string libcrypto;
    std::optional<std::string> openssl_conf;  // nullopt: unset
    std::optional<std::string> config;        // nullopt: nothing settled
  } cases[] = {
      {"the wheel's copy", libs + "/libcrypto-aa01e614.so.3", std::nullopt, own},
      {"OPENSSL_CONF names a file", libs + "/libcrypto-aa01e614.so.3", path("legacy.cnf"), path("legacy.cnf")},
      {"OPENSSL_CONF empty", libs + "/libcrypto-aa01e614.so.3", "", own},
      {"OPENSSL_CONF names nothing", libs + "/libcrypto-aa01e614.so.3", path("nowhere.cnf"), own},
      {"OPENSSL_CONF names a directory", libs + "/libcrypto-aa01e614.so.3", path("conf.d"), own},
      {"the system's libcrypto", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", std::nullopt, std::nullopt},
      {"a directory merely ending so", path("site/not-korvane.libs/libcrypto.so.3"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = bundled_openssl_paths(c.libcrypto, c.openssl_conf ? c.openssl_conf->c_str() : nullptr);
    ASSERT_EQ(paths.has_value(), c.config.has_value());
    if (!paths) continue;
    EXPECT_EQ(paths->config_file, *c.config);
    EXPECT_EQ(paths->modules_dir, libs);
  }
}

bool mapped(const char* part) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(part) != std::string::npos;
}

// In a process of its own: the first initialisation of OpenSSL is the one
// that counts. Exits 0 when the library reads `config` and loads no module
// from outside `modules`.
[[noreturn]] void initialise_and_report(const std::string& config, const std::string& modules, bool legacy_expected) {
  // Where this system keeps its modules: outranked by the wheel's own.
  ::setenv("OPENSSL_MODULES", "/usr/lib/x86_64-linux-gnu/ossl-modules", 1);
  (void)initialise_openssl({config, modules});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int bad = 0;
  if (ctx == nullptr) bad |= 1;
  if ((OSSL_PROVIDER_available(nullptr, "legacy") == 1) != legacy_expected) bad |= 2;
  if (mapped("ossl-modules") != legacy_expected) bad |= 4;
  if (OSSL_PROVIDER_available(nullptr, "default") != 1) bad |= 8;
  if (ctx != nullptr && !legacy_expected) {
    // The policy of the Debian build the wheel's copy comes from.
    if (SSL_CTX_get_security_level(ctx) != 2) bad |= 16;
    if (config == KORVANE_TEST_OPENSSL_CNF && SSL_CTX_get_min_proto_version(ctx) != TLS1_2_VERSION) bad |= 32;
  }
  std::_Exit(bad);
}

TEST_F(OpenSslConfig, NoModuleOfTheSystemIsLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string modules = path("site/korvane.libs");
  // The wheel's own file, and a user's that asks for the legacy provider,
  // which the wheel's directory does not hold.
  EXPECT_EXIT(initialise_and_report(KORVANE_TEST_OPENSSL_CNF, modules, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(initialise_and_report(path("legacy.cnf"), modules, false), ::testing::ExitedWithCode(0), "");
  // The same file with the system's modules: the check above sees a load.
  EXPECT_EXIT(initialise_and_report(path("legacy.cnf"), "/usr/lib/x86_64-linux-gnu/ossl-modules", true),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::tls
