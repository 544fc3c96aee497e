#pragma once
// The one reader of the small files the library reads for itself (the
// profile, the project file, the user's git and ignore files, trusted roots,
// zone rules, procfs and cgroup files) and of the project files an archive
// takes: opened close-on-exec and without blocking, so that a FIFO in its
// place is refused rather than waited on, and read up to a bound counted in
// the bytes read, not in what fstat says (procfs says 0, a sparse file says
// what it likes).

#include <cstddef>
#include <string>
#include <system_error>

#include "core/result.h"

namespace korvane::file {

struct ReadError {
  enum class Kind {
    Missing,     // no such file (or a part of the path is no directory)
    NotRegular,  // a directory (error EISDIR), a FIFO, a device
    TooLarge,    // more than the bound
    Shortage,    // no free descriptor or memory now: may pass, read again later
    Other,       // a permission, an I/O error: what the file is, for now
  };
  Kind kind;
  int error = 0;  // errno when the system said why
};

// The file's bytes, when it is a regular file of at most `limit` bytes.
Result<std::string, ReadError> read_small(const std::string& path, std::size_t limit);

// The same into `buffer`, whose capacity is kept so that one buffer serves
// many files; after an error its content is unspecified.
Status<ReadError> read_small_into(const std::string& path, std::size_t limit, std::string& buffer);

// The error as a system error code, for the callers whose errors carry one:
// the errno where the system said why, else "not a regular file" or "larger
// than the size allowed for it".
std::error_code error_code_of(const ReadError& e);

}  // namespace korvane::file
