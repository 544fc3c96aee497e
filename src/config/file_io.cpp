#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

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
      case SettingsFileError::TooLarge: return "larger than the size allowed for it";
    }
    return "unreadable";
  }
};

std::error_code settings_error(SettingsFileError e) {
  static const SettingsFileCategory category;
  return std::error_code(static_cast<int>(e), category);
}

// Closes the descriptor on every path out of a read.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads to the end, refusing once more than `limit` bytes have come: a
// regular file may still say less than it holds (procfs) or grow while it is
// read, so the bound is on what is read, not only on what fstat said.
Status<std::error_code> read_to_end(int fd, std::string& buffer, std::uint64_t limit) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) return {};
    if (buffer.size() + static_cast<std::uint64_t>(n) > limit) return err(settings_error(SettingsFileError::TooLarge));
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

Status<std::error_code> read_file_into(const std::string& path, std::string& buffer) {
  buffer.clear();
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return err(last_error());
  struct stat st{};
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    buffer.reserve(static_cast<std::size_t>(st.st_size));
  }
  return read_to_end(file.fd(), buffer, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string, std::error_code> read_settings_file(const std::string& path, std::size_t limit) {
  // Opened without blocking, so that a FIFO does not wait for a writer
  // before fstat can tell it is one.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) return err(last_error());
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return err(last_error());
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::is_a_directory));
    return err(settings_error(SettingsFileError::NotRegular));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(settings_error(SettingsFileError::TooLarge));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  KORVANE_CHECK(read_to_end(file.fd(), data, limit));
  return data;
}

Result<std::string, std::error_code> read_whole_file(const std::string& path) {
  std::string data;
  KORVANE_CHECK(read_file_into(path, data));
  return data;
}

}  // namespace korvane::config
