#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::config {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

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

Result<std::string, std::error_code> read_whole_file(const std::string& path) {
  std::string data;
  KORVANE_CHECK(read_file_into(path, data));
  return data;
}

}  // namespace korvane::config
