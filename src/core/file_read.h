#pragma once
// The whole text of a small file the library reads for itself (trusted
// roots, zone rules): opened close-on-exec and without blocking, so that a
// FIFO in its place is refused rather than waited on.

#include <optional>
#include <string>

namespace korvane::file {

// The file's bytes; nothing when it is not a regular file or cannot be read
// now (no free descriptor, a permission), which the caller must not take as
// an answer for later.
std::optional<std::string> read_regular(const std::string& path);

}  // namespace korvane::file
