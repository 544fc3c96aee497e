// Reading a zip archive held in memory, the reverse of build_archive: the
// code snapshot that a job carries comes back this way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::project {

struct ZipEntry {
  std::string name;
  std::string content;
};

// What a reading may inflate, counted on the bytes that decompression
// actually yields, never on the sizes the archive declares: at most
// `max_bytes` in all, and at most `max_ratio` times the archive's own size
// once past `ratio_floor` (a small archive of blank lines is no bomb).
struct InflateBound {
  std::uint64_t max_bytes;
  std::uint64_t max_ratio;
  std::uint64_t ratio_floor;
};

enum class ZipError {
  Unreadable,  // not a zip, damaged, encrypted, or compressed other than stored or deflated
  PastBound,   // inflates to more than the bound allows
};

// The files of the archive in archive order, directory entries left out;
// all of them or an error.
Result<std::vector<ZipEntry>, ZipError> read_zip(std::string_view bytes, const InflateBound& bound);

}  // namespace korvane::project
