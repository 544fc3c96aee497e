// Test helper, not installed: lets the Python tests read our archives with
// zipfile and decrypt our ciphertexts with cryptography.
//   korvane_project_tool archive <project dir> <output zip>
//   korvane_project_tool encrypt <public key PEM file> <project id> <value>
//   korvane_project_tool archives <project dir> <threads>
//     that many threads build the archive at once, the process's first;
//     prints each failure
#include <cstdio>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file_read.h"
#include "project/archive.h"
#include "project/parameters.h"
#include "project/project.h"

namespace {

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

int archive(const std::string& dir, const std::string& out) {
  auto file = korvane::project::find_project_file(dir);
  if (!file.ok()) return fail(file.error().display());
  auto bytes = korvane::project::build_archive(*file);
  if (!bytes.ok()) return fail(bytes.error().display());
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return 0;
}

int encrypt(const std::string& pem_path, const std::string& id_text, const std::string& value) {
  auto pem = korvane::file::read_small(pem_path, 1024 * 1024);
  if (!pem.ok()) return fail(korvane::file::error_code_of(pem.error()).message());
  auto key = korvane::project::RsaPublicKey::from_pem(*pem);
  if (!key.ok()) return fail(key.error());
  auto id = korvane::project::Uuid::parse(id_text);
  if (!id) return fail("bad project id");
  auto sealed = korvane::project::encrypt_parameter_value("key", *key, *id, value);
  if (!sealed.ok()) return fail(sealed.error().display());
  std::cout << sealed->second << "\n";
  return 0;
}

int archives_at_once(const std::string& dir, int threads) {
  auto file = korvane::project::find_project_file(dir);
  if (!file.ok()) return fail(file.error().display());
  std::latch start(threads);
  std::mutex mutex;
  int failures = 0;
  std::vector<std::thread> builders;
  for (int i = 0; i < threads; ++i) {
    builders.emplace_back([&] {
      start.arrive_and_wait();
      auto bytes = korvane::project::build_archive(*file);
      if (bytes.ok()) return;
      std::lock_guard lock(mutex);
      ++failures;
      std::cerr << bytes.error().display() << ": " << bytes.error().subject << "\n";
    });
  }
  for (auto& t : builders) t.join();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "archive" && argc == 4) return archive(argv[2], argv[3]);
  if (command == "encrypt" && argc == 5) return encrypt(argv[2], argv[3], argv[4]);
  if (command == "archives" && argc == 4) return archives_at_once(argv[2], std::stoi(argv[3]));
  return fail(
      "usage: korvane_project_tool archive <dir> <out> | encrypt <pem file> <project id> <value> | archives <dir> "
      "<threads>");
}
