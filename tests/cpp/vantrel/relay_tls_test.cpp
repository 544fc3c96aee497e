#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "vantrel/quic/relay_dial_internal.h"

namespace korvane::vantrel {
namespace {

// Each reading of the roots is an object of its own (a file replaced, a
// reading that met no free descriptor); a dial per reading kept a context
// per reading for the process, some 1 MiB each.
TEST(RelayTls, OneContextPerSetOfCertificatesTrustedAndOnlyAFewKept) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = std::string(KORVANE_TEST_PYTHON) +
                    " -c \"import sys, trustme; [trustme.CA().cert_pem.write_to_path(f'{sys.argv[1]}/{i}.pem') "
                    "for i in range(6)]\" " +
                    dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto path = [&](int i) { return (dir / (std::to_string(i) + ".pem")).string(); };
  std::filesystem::copy_file(path(0), dir / "copy.pem");

  auto zero = tls::trusted_roots({path(0), std::nullopt});
  auto copy = tls::trusted_roots({(dir / "copy.pem").string(), std::nullopt});
  ASSERT_NE(zero, copy);  // two readings
  EXPECT_EQ(relay_tls(zero), relay_tls(copy));
  EXPECT_NE(relay_tls(zero), relay_tls(tls::trusted_roots({path(1), std::nullopt})));

  // Readings of six sets in turn, then the first again: it was let go.
  std::set<asio::ssl::context*> made;
  std::weak_ptr<asio::ssl::context> first = relay_tls(zero);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) made.insert(relay_tls(tls::trusted_roots({path(i), std::nullopt})).get());
  }
  EXPECT_TRUE(first.expired());
  EXPECT_GT(made.size(), 6u);  // made again once let go
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::vantrel
