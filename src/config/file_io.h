// Whole-file reads with the operating system's error code, shared by the
// profile file, the project file, the code-snapshot archive and the user's
// git files.
#pragma once

#include <string>
#include <system_error>

#include "core/result.h"

namespace korvane::config {

// Replaces `buffer`'s content with the file's bytes; the buffer's capacity
// is kept, so one buffer serves many files.
Status<std::error_code> read_file_into(const std::string& path, std::string& buffer);

Result<std::string, std::error_code> read_whole_file(const std::string& path);

// The usual bound of `read_settings_file`: far above any real profile or git file.
inline constexpr std::size_t kSettingsFileLimit = 4 * 1024 * 1024;

// A file of the user's settings, which nothing but a regular file of at most
// `limit` bytes can be: a FIFO, a device or a directory there is refused at
// once, never waited on or read without end.
Result<std::string, std::error_code> read_settings_file(const std::string& path,
                                                        std::size_t limit = kSettingsFileLimit);

}  // namespace korvane::config
