#include "core/tls/roots.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/tls/roots_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

  // Only the latest reading of a setting is kept: a file replaced a
  // thousand times is not a thousand stores.
  std::weak_ptr<const TrustedRoots> earlier = replaced;
  first.reset();
  replaced.reset();
  std::ofstream(path("one.pem"), std::ios::app) << "\n";
  auto latest = trusted_roots(one);
  EXPECT_TRUE(earlier.expired());
}

// A reading of the environment keeps its first whole reading for every copy
// of it (a Client's transports, its queries): their look-ups touch no file,
// so a file replaced since is a later reading's.
TEST_F(Roots, AReadingOfTheEnvironmentKeepsItsRoots) {
  auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto dir_was = saved("SSL_CERT_DIR"), file_was = saved("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_EQ(::setenv("SSL_CERT_FILE", path("one.pem").c_str(), 1), 0);
  RootsSetting setting = RootsSetting::from_environment();
  RootsSetting copy = setting;
  auto first = trusted_roots(setting);
  std::filesystem::copy_file(path("certs/a.pem"), path("one.pem"), std::filesystem::copy_options::overwrite_existing);
  std::ofstream(path("one.pem"), std::ios::app) << "\n";
  EXPECT_EQ(trusted_roots(copy), first);
  auto later = trusted_roots(RootsSetting::from_environment());
  EXPECT_NE(later, first);
  ::unsetenv("SSL_CERT_FILE");
  if (file_was) ::setenv("SSL_CERT_FILE", file_was->c_str(), 1);
  if (dir_was) ::setenv("SSL_CERT_DIR", dir_was->c_str(), 1);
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

namespace korvane::tls {
namespace {

X509* read_certificate(const std::string& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), &BIO_free);
  return in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Whether libssl's check of the leaf's chain against the store passes.
bool verifies(X509_STORE* store, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// A directory is trusted as libssl reads one: a certificate named by its
// subject hash is looked up when a chain needs it, parsed then and not
// before; one named otherwise is parsed with the store, as ever. Either way
// the chain verifies, and grpc's PEM holds the authority.
TEST(RootsDirectory, TrustedWhateverItsFilesAreNamed) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-roots-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = std::string(KORVANE_TEST_PYTHON) +
                    " -c \"import sys, trustme; d = sys.argv[1]; ca = trustme.CA(); "
                    "ca.cert_pem.write_to_path(d + '/ca.pem'); trustme.CA().cert_pem.write_to_path(d + '/other.pem'); "
                    "ca.issue_cert('localhost').cert_chain_pems[0].write_to_path(d + '/leaf.pem')\" " +
                    dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::unique_ptr<X509, decltype(&X509_free)> ca(read_certificate((dir / "ca.pem").string()), &X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(read_certificate((dir / "leaf.pem").string()), &X509_free);
  ASSERT_TRUE(ca && leaf);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
  const std::string ca_pem = trusted_roots({(dir / "ca.pem").string(), std::nullopt})->pem();

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> files;  // name in the directory, from
    bool trusted;
    std::size_t parsed_up_front;
  } cases[] = {
      {"named by hash", {{std::string(hash) + ".0", "ca.pem"}}, true, 0},
      {"named by hash, through a link", {{"ca.crt", "ca.pem"}, {std::string(hash) + ".0", "@ca.crt"}}, true, 0},
      {"named as it came", {{"ca.crt", "ca.pem"}}, true, 1},
      {"named as it came, beside another hashed", {{"ca.crt", "ca.pem"}, {"0badcafe.0", "other.pem"}}, true, 1},
      {"another authority only", {{"0badcafe.0", "other.pem"}, {"other.crt", "other.pem"}}, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto certs = dir / ("certs" + std::to_string(n++));
    std::filesystem::create_directories(certs);
    for (const auto& [name, from] : c.files) {
      if (from[0] == '@') {
        std::filesystem::create_symlink(from + 1, certs / name);
      } else {
        std::filesystem::copy_file(dir / from, certs / name);
      }
    }
    auto roots = trusted_roots({std::nullopt, certs.string()});
    ASSERT_NE(roots->store(), nullptr);
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots->store()))), c.parsed_up_front);
    EXPECT_EQ(verifies(roots->store(), leaf.get()), c.trusted);
    EXPECT_EQ(roots->pem().find(ca_pem.substr(0, ca_pem.size() - 1)) != std::string::npos, c.trusted);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::tls
