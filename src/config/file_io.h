// Whole-file reads with the operating system's error code, shared by the
// profile file, the project file and the code-snapshot archive.
#pragma once

#include <string>
#include <system_error>

#include "core/result.h"

namespace korvane::config {

// Replaces `buffer`'s content with the file's bytes; the buffer's capacity
// is kept, so one buffer serves many files.
Status<std::error_code> read_file_into(const std::string& path, std::string& buffer);

Result<std::string, std::error_code> read_whole_file(const std::string& path);

}  // namespace korvane::config
