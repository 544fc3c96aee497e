#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvane::config {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

enum class SettingsFileError { NotRegular = 1, TooLarge };

class SettingsFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "settings file"; }
  std::string message(int code) const override {
    switch (static_cast<SettingsFileError>(code)) {
      case SettingsFileError::NotRegular: return "not a regular file";
      case SettingsFileError::TooLarge: return "larger than 4 MiB";
    }
    return "unreadable";
  }
};

std::error_code settings_error(SettingsFileError e) {
  static const SettingsFileCategory category;
  return std::error_code(static_cast<int>(e), category);
}

}  // namespace

Status<std::error_code> read_file_into(const std::string& path, std::string& buffer) {
  buffer.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    buffer.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return err(ec);
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<std::string, std::error_code> read_settings_file(const std::string& path) {
  // Opened without blocking, so that a FIFO does not wait for a writer
  // before fstat can tell it is one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::is_a_directory));
    return err(settings_error(SettingsFileError::NotRegular));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kSettingsFileLimit) {
    ::close(fd);
    return err(settings_error(SettingsFileError::TooLarge));
  }
  // A regular file may still say less than it holds (procfs) or grow while
  // it is read: the bound is on what is read too.
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return err(ec);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kSettingsFileLimit) {
      ::close(fd);
      return err(settings_error(SettingsFileError::TooLarge));
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string, std::error_code> read_whole_file(const std::string& path) {
  std::string data;
  KORVANE_CHECK(read_file_into(path, data));
  return data;
}

}  // namespace korvane::config
