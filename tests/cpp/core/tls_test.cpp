#include "core/tls/roots.h"

#include <openssl/x509.h>

#include "core/tls/roots_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
    // A tebibyte by its size, nothing on disk.
    std::filesystem::create_directories(dir_ / "big");
    std::filesystem::copy_file(dir_ / "certs/a.pem", dir_ / "big/a.pem");
    for (const char* name : {"huge.pem", "big/huge.pem"}) {
      std::ofstream(dir_ / name).close();
      std::filesystem::resize_file(dir_ / name, std::uintmax_t{1} << 40);
    }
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
      {"a directory that holds the file too", {path("certs/a.pem"), path("certs")}, 2, ""},
      {"a missing file",
       {path("missing.pem"), std::nullopt},
       0,
       "no trusted roots in SSL_CERT_FILE=" + path("missing.pem")},
      {"a file without certificates",
       {path("empty.pem"), std::nullopt},
       0,
       "no trusted roots in SSL_CERT_FILE=" + path("empty.pem")},
      {"a file past the bound",
       {path("huge.pem"), path("certs")},
       0,
       "trusted roots file " + path("huge.pem") + " is larger than 16 MiB"},
      {"a directory with a file past the bound",
       {std::nullopt, path("big")},
       0,
       "trusted roots file " + path("big/huge.pem") + " is larger than 16 MiB"},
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
    ASSERT_NE(roots->store(), nullptr);
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots->store()))), c.certificates);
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

// Roots read while no descriptor is free are not what the setting holds:
// the next caller, once descriptors are free again, reads them afresh.
TEST_F(Roots, AReadingWithoutAFreeDescriptorIsNotKept) {
  struct Case {
    const char* name;
    RootsSetting setting;
    std::size_t certificates;
  } cases[] = {
      {"a file", {path("one.pem"), std::nullopt}, 1},
      {"a directory", {std::nullopt, path("certs")}, 2},
      {"a file and a directory", {path("one.pem"), path("certs")}, 3},
  };
  // The same code once with descriptors free: the sanitizers' checks of a
  // dynamic type take a descriptor the first time they meet it.
  (void)trusted_roots({path("empty.pem"), path("certs")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;  // few enough to fill at once
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    auto starved = trusted_roots(c.setting);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(certificates(*starved), c.certificates);

    auto again = trusted_roots(c.setting);
    EXPECT_NE(again, starved);
    EXPECT_EQ(certificates(*again), c.certificates);
    EXPECT_FALSE(again->problem());
    EXPECT_EQ(trusted_roots(c.setting), again);  // kept, once whole
  }
}

// A file no one may read for good (a key kept 0600 beside the certificates)
// is part of the reading: it is kept, not read again by every caller.
TEST_F(Roots, AReadingWithAnUnreadableFileIsKept) {
  std::ofstream(dir_ / "certs/key.pem") << "-----BEGIN PRIVATE KEY-----\n";
  ASSERT_EQ(::chmod(path("certs/key.pem").c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("certs").c_str(), 0755), 0);
  for (const char* name : {"certs/a.pem", "certs/b.pem"}) ASSERT_EQ(::chmod(path(name).c_str(), 0644), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(9);
    RootsSetting setting{std::nullopt, path("certs")};
    auto first = trusted_roots(setting);
    _exit(certificates(*first) != 2 ? 1 : trusted_roots(setting) != first ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each system keeps its store at its own place; a libssl built elsewhere
// looks only at its build system's, which is missing there.
TEST_F(Roots, TheSystemStoreIsFoundWhereEachLayoutKeepsIt) {
  const std::string own = std::filesystem::path(X509_get_default_cert_file()).relative_path().string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> placed;  // where, from which file
    std::vector<const char*> trusted;                         // the files whose certificates are trusted
  } cases[] = {
      {"Debian and Ubuntu", {{"etc/ssl/certs/ca-certificates.crt", "one.pem"}}, {"one.pem"}},
      {"Fedora and RHEL", {{"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "one.pem"}}, {"one.pem"}},
      {"RHEL 6", {{"etc/pki/tls/certs/ca-bundle.crt", "one.pem"}}, {"one.pem"}},
      {"openSUSE", {{"etc/ssl/ca-bundle.pem", "one.pem"}}, {"one.pem"}},
      {"openSUSE's own copy", {{"var/lib/ca-certificates/ca-bundle.pem", "one.pem"}}, {"one.pem"}},
      {"Alpine and Arch", {{"etc/ssl/cert.pem", "one.pem"}}, {"one.pem"}},
      {"a directory only",
       {{"var/lib/ca-certificates/pem/a.pem", "certs/a.pem"}, {"var/lib/ca-certificates/pem/b.pem", "certs/b.pem"}},
       {"certs/a.pem", "certs/b.pem"}},
      // One store, read once: the first place that holds certificates.
      {"a bundle beside its directory",
       {{"etc/ssl/certs/ca-certificates.crt", "one.pem"}, {"etc/ssl/certs/a.pem", "certs/a.pem"}},
       {"one.pem"}},
      {"libssl's own place first",
       {{own, "certs/a.pem"}, {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "one.pem"}},
       {"certs/a.pem"}},
      {"an empty bundle before a full one",
       {{"etc/ssl/certs/ca-certificates.crt", "empty.pem"}, {"etc/ssl/cert.pem", "one.pem"}},
       {"one.pem"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = dir_ / ("root" + std::to_string(n++));
    for (const auto& [where, from] : c.placed) {
      std::filesystem::create_directories((root / where).parent_path());
      std::filesystem::copy_file(path(from), root / where);
    }
    auto roots = trusted_roots(RootsSetting{}, system_store_under(root));
    EXPECT_EQ(roots->problem(), std::nullopt);
    std::string expected;
    for (const char* file : c.trusted) expected += trusted_roots({path(file), std::nullopt})->pem();
    std::string got = roots->pem();
    // A directory is read in the order the file system lists it.
    if (c.trusted.size() == 2 && got != expected) {
      expected = trusted_roots({path(c.trusted[1]), std::nullopt})->pem() +
                 trusted_roots({path(c.trusted[0]), std::nullopt})->pem();
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Roots, TheEnvironmentStillComesBeforeTheSystemStore) {
  auto root = dir_ / "root";
  std::filesystem::create_directories(root / "etc/ssl/certs");
  std::filesystem::copy_file(path("one.pem"), root / "etc/ssl/certs/ca-certificates.crt");
  auto system = system_store_under(root);
  auto named = trusted_roots({path("certs/a.pem"), std::nullopt}, system);
  EXPECT_EQ(named->pem(), trusted_roots({path("certs/a.pem"), std::nullopt})->pem());
  auto missing = trusted_roots({path("missing.pem"), std::nullopt}, system);
  EXPECT_EQ(missing->problem(), "no trusted roots in SSL_CERT_FILE=" + path("missing.pem"));
}

TEST_F(Roots, NoStoreAnywhereSaysWhereItLooked) {
  auto roots = trusted_roots(RootsSetting{}, system_store_under(dir_ / "bare"));
  EXPECT_EQ(certificates(*roots), 0u);
  EXPECT_EQ(roots->problem(),
            "no trusted roots in the system store " +
                (dir_ / "bare" / std::filesystem::path(X509_get_default_cert_file()).relative_path()).string() +
                " or the usual places of other systems");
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
