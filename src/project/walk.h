// The project directory walk: hidden entries skipped, ignore files honoured
// (".ignore" always; ".gitignore", the repository's info/exclude and the
// user's global git ignore file inside a git or jj repository), in the walked
// directories and in the root's parent directories. Symbolic links are
// reported and never followed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "project/project.h"

namespace korvane::project {

struct WalkEntry {
  std::string path;   // the root, or the root joined with the entry's relative path
  std::size_t depth;  // 0 for the root
  bool is_dir;        // a directory, not a link to one
  bool is_symlink;
  bool is_file;  // a regular file, not a link to one
};

struct WalkOptions {
  std::optional<std::size_t> max_depth;  // 1: the root's own entries only
};

// Calls `visit` for the root and each entry, in directory order. A walker
// failure (unreadable directory, unusable ignore file) is ResolveIncludePaths;
// the first error of `visit` ends the walk and is returned.
Status<ProjectError> walk(const std::string& root, const WalkOptions& options,
                          const std::function<Status<ProjectError>(const WalkEntry&)>& visit);

}  // namespace korvane::project
