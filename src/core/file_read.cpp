#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace korvane::file {
namespace {

Err<ReadError> failed(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return err(ReadError{ReadError::Kind::Missing, error});
    case EMFILE:
    case ENFILE:
    case ENOMEM: return err(ReadError{ReadError::Kind::Shortage, error});
    default: return err(ReadError{ReadError::Kind::Other, error});
  }
}

// The texts of the errors the system gave no errno for.
class ReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int kind) const override {
    switch (static_cast<ReadError::Kind>(kind)) {
      case ReadError::Kind::NotRegular: return "not a regular file";
      case ReadError::Kind::TooLarge: return "larger than the size allowed for it";
      default: return "unreadable";
    }
  }
};

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

Status<ReadError> read_small_into(const std::string& path, std::size_t limit, std::string& buffer) {
  buffer.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  Descriptor held{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return err(ReadError{ReadError::Kind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0});
  try {
    // What fstat says is only a hint, and never more than the bound.
    buffer.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit));
    char chunk[65536];
    for (;;) {
      // One byte past the bound tells a file of exactly `limit` bytes from a
      // longer one; counted from the room left, so that no bound overflows.
      const std::size_t room = limit - buffer.size();
      const std::size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
      const ssize_t n = ::read(fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) return {};
      if (static_cast<std::size_t>(n) > room) return err(ReadError{ReadError::Kind::TooLarge, 0});
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return err(ReadError{ReadError::Kind::Shortage, ENOMEM});
  }
}

Result<std::string, ReadError> read_small(const std::string& path, std::size_t limit) {
  std::string text;
  KORVANE_CHECK(read_small_into(path, limit, text));
  return text;
}

std::error_code error_code_of(const ReadError& e) {
  if (e.error != 0) return std::error_code(e.error, std::system_category());
  static const ReadCategory category;
  return std::error_code(static_cast<int>(e.kind), category);
}

}  // namespace korvane::file
