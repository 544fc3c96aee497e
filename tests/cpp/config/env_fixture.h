// A temporary HOME and a clean KORVANE_* environment for one test, restored after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace korvane::testing {

// Tests that change these variables share the process, so each one must leave the environment as
// it found it.
class TempEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HOME", "KORVANE_API_KEY", "KORVANE_API_ENDPOINT", "KORVANE_PROFILE"};

  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Copies the text before the variable is removed; nullopt records "was unset", which differs
      // from empty.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/korvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // Gives back access a test may have taken from the directory, without which removal could
    // fail. The error code overloads keep cleanup from throwing.
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(home_, ec);
  }

  // Writes `content` to `relative` below the temporary HOME and returns its path.
  std::string write_file(const std::string& relative, const std::string& content) {
    std::filesystem::path path = home_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path home_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvane::testing
