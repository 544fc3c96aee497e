// Helpers shared by the project module's sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"

namespace korvane::project {

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_escaped(std::string_view text);
std::string format_number(const YamlValue& number);
std::string uuid_problem(std::string_view text);
// Absolute, symbolic links resolved; ReadProjectFile when that fails.
Result<std::string, ProjectError> canonicalize(const std::string& path);
// The part of canonical `path` below canonical `dir`, or nothing when it does
// not lie below it.
std::optional<std::string> relative_to(const std::string& path, const std::string& dir);

}  // namespace korvane::project
