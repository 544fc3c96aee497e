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

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

Result<std::string, ReadError> read_small(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  Descriptor held{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return err(ReadError{ReadError::Kind::NotRegular, 0});
  try {
    std::string text;
    // What fstat says is only a hint, and never more than the bound.
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit));
    char chunk[65536];
    for (;;) {
      // One byte past the bound tells a file of exactly `limit` bytes from a longer one.
      const std::size_t want = std::min(sizeof chunk, limit + 1 - text.size());
      const ssize_t n = ::read(fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      if (text.size() > limit) return err(ReadError{ReadError::Kind::TooLarge, 0});
    }
  } catch (const std::bad_alloc&) {
    return err(ReadError{ReadError::Kind::Shortage, ENOMEM});
  }
}

}  // namespace korvane::file
