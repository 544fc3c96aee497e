// The code snapshot: an in-memory zip archive of the project's Python and SQL
// files, its requirements file and its project file, plus the SQL files that
// the project file's include paths name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "project/project.h"

namespace korvane::project {

// The include path as a pattern relative to the project directory ("./"
// dropped, "\" turned into "/"), or GlobNotAllowed.
Result<std::string, ProjectError> check_relative_path(std::string_view include_path);

Result<std::vector<unsigned char>, ProjectError> build_archive(const ProjectFile& project);

}  // namespace korvane::project
