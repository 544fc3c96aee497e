/*
 * Builds the error text a user reads and owns one output descriptor from open to close. fd_ is -1
 * once the sink is moved from, closed or released; writes then fail with EBADF, while another
 * close succeeds. Writes return a bare errno for the caller to wrap with io_error; create and
 * close wrap theirs themselves.
 */
#include "exports/file_sink.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace korvane::exports {

std::string ExportError::text() const {
  switch (kind) {
    case ExportErrorKind::io: return "Io error: " + detail;
    case ExportErrorKind::csv: return "Csv error: " + detail;
    case ExportErrorKind::json: return "Json error: " + detail;
    case ExportErrorKind::parquet: return "Parquet argument error: " + detail;
  }
  return detail;
}

std::string system_error_text(int errno_value) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in `buffer`.
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

ExportError io_error(int errno_value) { return ExportError{ExportErrorKind::io, system_error_text(errno_value)}; }

Result<FileSink, ExportError> FileSink::create(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(io_error(errno));
  return FileSink(fd);
}

FileSink::FileSink(FileSink&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSink::~FileSink() {
  // A failure here is lost; only close() reports one.
  if (fd_ >= 0) ::close(fd_);
}

Status<int> FileSink::write_all(std::string_view bytes) {
  if (fd_ < 0) return err(EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    // A short write is not an error: the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status<int> FileSink::write_all(std::string_view first, std::string_view second) {
  if (fd_ < 0) return err(EBADF);
  while (!first.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = ::writev(fd_, parts, second.empty() ? 1 : 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    auto done = static_cast<std::size_t>(n);
    if (done < first.size()) {
      first.remove_prefix(done);
      continue;
    }
    // With 10 bytes in first, 100 in second and 30 written, 20 leave second and the final call
    // writes the other 80.
    second.remove_prefix(done - first.size());
    first = {};
  }
  return write_all(second);
}

Status<ExportError> FileSink::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared whatever close returns, so the destructor cannot close a number the system may
  // have reused.
  int rc = ::close(std::exchange(fd_, -1));
  // Linux frees the descriptor even when close is interrupted, so EINTR counts as closed and is
  // not retried.
  if (rc < 0 && errno != EINTR) return err(io_error(errno));
  return {};
}

int FileSink::release() { return std::exchange(fd_, -1); }

}  // namespace korvane::exports
