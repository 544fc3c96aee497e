#include "core/tls/roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::tls {
namespace {

// Two test authorities from trustme, so that a file can change its content.
class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "certs");
    std::string cmd =
        std::string(KORVANE_TEST_PYTHON) +
        " -c \"import sys, trustme; d = sys.argv[1]; trustme.CA().cert_pem.write_to_path(d + '/one.pem'); "
        "trustme.CA().cert_pem.write_to_path(d + '/certs/a.pem'); "
        "trustme.CA().cert_pem.write_to_path(d + '/certs/b.pem')\" " +
        dir_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(dir_ / "empty.pem") << "no certificate here\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

std::size_t certificates(const TrustedRoots& roots) {
  std::size_t n = 0;
  for (std::size_t at = roots.pem().find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = roots.pem().find("BEGIN CERTIFICATE", at + 1))
    ++n;
  return n;
}

TEST_F(Roots, WhatEachSettingTrusts) {
  struct Case {
    const char* name;
    RootsSetting setting;
    std::size_t certificates;
    std::string problem;  // empty: none
  } cases[] = {
      {"a file", {path("one.pem"), std::nullopt}, 1, ""},
      {"a directory", {std::nullopt, path("certs")}, 2, ""},
      {"directories, one missing", {std::nullopt, path("nowhere") + ":" + path("certs")}, 2, ""},
      {"a file and a directory", {path("one.pem"), path("certs")}, 3, ""},
      {"a missing file",
       {path("missing.pem"), std::nullopt},
       0,
       "no trusted roots in SSL_CERT_FILE=" + path("missing.pem")},
      {"a file without certificates",
       {path("empty.pem"), std::nullopt},
       0,
       "no trusted roots in SSL_CERT_FILE=" + path("empty.pem")},
      {"both empty",
       {path("empty.pem"), path("nowhere")},
       0,
       "no trusted roots in SSL_CERT_FILE=" + path("empty.pem") + " and SSL_CERT_DIR=" + path("nowhere")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = trusted_roots(c.setting);
    EXPECT_EQ(certificates(*roots), c.certificates);
    EXPECT_EQ(roots->problem().value_or(""), c.problem);
    EXPECT_NE(roots->store(), nullptr);
  }
}

TEST_F(Roots, ReadOncePerSettingAndAgainWhenTheFileChanges) {
  RootsSetting one{path("one.pem"), std::nullopt};
  auto first = trusted_roots(one);
  EXPECT_EQ(trusted_roots(one), first);  // the same parsed roots, not a second reading
  EXPECT_NE(trusted_roots({std::nullopt, path("certs")}), first);

  std::filesystem::copy_file(path("certs/a.pem"), path("one.pem"), std::filesystem::copy_options::overwrite_existing);
  std::ofstream(path("one.pem"), std::ios::app) << "\n";  // the size changes even within one clock tick
  auto replaced = trusted_roots(one);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced->pem().substr(0, 200), trusted_roots({path("certs/a.pem"), std::nullopt})->pem().substr(0, 200));
}

TEST(RootsSetting, EmptyVariablesCountAsUnset) {
  ::setenv("SSL_CERT_FILE", "", 1);
  ::setenv("SSL_CERT_DIR", "/some/dir", 1);
  RootsSetting s = RootsSetting::from_environment();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(s.file.has_value());
  EXPECT_EQ(s.dir, "/some/dir");
}

}  // namespace
}  // namespace korvane::tls
