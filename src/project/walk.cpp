/*
 * Walks a directory tree depth first and hands a callback the root and each entry that is neither
 * hidden nor ignored. Before anything is reported, the rules of the root and of its parent
 * directories are loaded into a stack of levels, "/" at the bottom; the descent pushes a level for
 * a directory it enters and pops it on the way back. An entry's full path is tested against that
 * stack from the deepest level up, then against the repository-wide files. The first error, from
 * the file system, an ignore file or the callback, ends the walk.
 */
#include "project/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/ascii.h"
#include "core/file_read.h"
#include "project/glob.h"

namespace korvane::project {
namespace {

// Far above any real ignore file or git configuration.
constexpr std::size_t kGitFileLimit = 4 * 1024 * 1024;

// None means that no rule matched and the next file is asked; Keep comes from a negated rule and
// ends the search just as Ignore does.
enum class Decision { None, Ignore, Keep };

// A parsed pattern line; its leading '!' and trailing '/' are gone from the glob and live on as
// the two flags.
struct Rule {
  Glob glob;
  bool negated;
  bool dir_only;
};

// One ignore file: its rules apply to paths below `base`, the last matching
// rule deciding.
struct IgnoreFile {
  std::string base;
  std::vector<Rule> rules;

  // Rules see the path relative to `base`: with base "/a/b", "/a/b/c/d" is matched as "c/d", while
  // "/a/bc" gives None because no slash follows the base.
  Decision decide(std::string_view path, bool is_dir) const {
    std::string_view rel;
    if (base == "/") {
      rel = path.substr(1);
    } else if (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/') {
      rel = path.substr(base.size() + 1);
    } else {
      return Decision::None;
    }
    // Searching backwards makes the first hit the last rule in the file, so "*.log" followed by
    // "!keep.log" keeps keep.log.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->dir_only && !is_dir) continue;
      if (it->glob.matches(rel)) return it->negated ? Decision::Keep : Decision::Ignore;
    }
    return Decision::None;
  }
};

ProjectError walker_error(std::error_code io, std::string what) {
  ProjectError e = ProjectError::of(ProjectError::Kind::ResolveIncludePaths, std::move(what));
  e.io = io;
  return e;
}

// Without the case for "/", children of the root would start with "//" and carry that into the
// relative path that decide() matches.
std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Existence is enough: in git worktrees and submodules ".git" is a file, not a directory.
bool marks_repository(const std::string& dir) {
  return exists_no_follow(join(dir, ".git")) || exists_no_follow(join(dir, ".jj"));
}

// One line of an ignore file in the gitignore syntax; false for a blank or
// comment line.
Result<bool, std::string> parse_rule(std::string line, Rule& rule) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] == '#') return false;
  // Trailing blanks go, unless escaped.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
  if (line.empty()) return false;
  rule.negated = false;
  if (line[0] == '!') {
    rule.negated = true;
    line.erase(0, 1);
  } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
    line.erase(0, 1);
  }
  // The trailing slash must go before the anchoring test below, so that "build/" still matches at
  // any depth; a line of just "/" leaves no pattern and is skipped.
  rule.dir_only = !line.empty() && line.back() == '/';
  if (rule.dir_only) line.pop_back();
  if (line.empty()) return false;
  // A slash at the start or in the middle anchors the pattern to the file's
  // directory; otherwise it matches a name at any depth.
  if (line.find('/') == std::string::npos) {
    line = "**/" + line;
  } else if (line[0] == '/') {
    line.erase(0, 1);
  }
  // The gitignore syntax has no brace alternatives, so braces are switched off in the glob.
  KORVANE_TRY(rule.glob, Glob::compile(line, GlobOptions{.braces = false}));
  return true;
}

// `base` is passed separately because the rules need not apply to the file's own directory:
// info/exclude is read with the repository's top as base. A missing file is an empty optional, not
// an error.
Result<std::optional<IgnoreFile>, ProjectError> load_ignore_file(const std::string& path, std::string base) {
  // Anyone who hands the user a project directory writes its ignore files:
  // one that is a FIFO, a device or past the bound fails the walk.
  auto text = file::read_small(path, kGitFileLimit);
  if (!text.ok()) {
    if (text.error().kind == file::ReadError::Kind::Missing) return std::optional<IgnoreFile>();
    const std::error_code io = file::error_code_of(text.error());
    return err(walker_error(io, path + ": " + io.message()));
  }
  IgnoreFile file{std::move(base), {}};
  std::size_t start = 0;
  // With <=, the text after the last newline counts as a line too; it is empty when the file ends
  // in a newline, and parse_rule drops it.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    Rule rule{};
    auto parsed = parse_rule(text->substr(start, end - start), rule);
    if (!parsed.ok()) return err(walker_error({}, path + ": " + parsed.error()));
    if (*parsed) file.rules.push_back(std::move(rule));
    start = end + 1;
  }
  return std::optional<IgnoreFile>(std::move(file));
}

std::string trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

std::string lower(std::string s) { return ascii::lowered(s); }

// core.excludesFile of the user's git configuration, else the XDG default.
std::string global_ignore_path() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  auto config = file::read_small(home + "/.gitconfig", kGitFileLimit);
  // Unlike an ignore file, a configuration that cannot be read is no error; the XDG location is
  // used instead.
  if (config.ok()) {
    std::string section;
    std::size_t start = 0;
    while (start < config->size()) {
      std::size_t end = config->find('\n', start);
      if (end == std::string::npos) end = config->size();
      std::string line = trim(std::string_view(*config).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        // The name ends at the first blank or bracket: "[core]" gives "core", and a header with a
        // quoted subsection gives just the part before it. Git ignores case in section and key
        // names, hence the lowering.
        section = lower(trim(line.substr(1, line.find_first_of(" ]") - 1)));
        continue;
      }
      std::size_t eq = line.find('=');
      if (section != "core" || eq == std::string::npos || lower(trim(line.substr(0, eq))) != "excludesfile") continue;
      std::string value = trim(line.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("~/", 0) == 0) value = home + value.substr(1);
      return value;
    }
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/git/ignore";
  return home + "/.config/git/ignore";
}

struct Level {
  std::optional<IgnoreFile> dot_ignore;
  std::optional<IgnoreFile> git_ignore;
};

// Good for one run: levels_ is not cleared at the start. Options and callback are held by
// reference and must outlive the object.
class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<Status<ProjectError>(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  Status<ProjectError> run(const std::string& root) {
    if (!is_directory(root)) {
      return err(walker_error(std::make_error_code(std::errc::not_a_directory), root));
    }
    KORVANE_CHECK(load_ancestors(root));
    // The root is reported without asking ignored(), so a root that a parent directory's rules
    // exclude is still walked.
    KORVANE_CHECK(visit_(WalkEntry{root, 0, true, false, false}));
    if (options_.max_depth && *options_.max_depth == 0) return {};
    return walk_dir(root, 0);
  }

 private:
  // The ignore files of the root and of every directory above it; git's only
  // from the repository's top directory down.
  Status<ProjectError> load_ancestors(const std::string& root) {
    // `root` must be absolute, as the loop ends only at "/": "/a/b" yields "/a/b", "/a" and "/".
    std::vector<std::string> chain{root};
    for (std::string dir = root; dir != "/";) {
      std::size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      chain.push_back(dir);
    }
    std::reverse(chain.begin(), chain.end());  // "/" first
    std::optional<std::string> repo;
    // Searched from the root upwards, so the nearest enclosing repository is taken.
    for (auto it = chain.rbegin(); it != chain.rend() && !repo; ++it) {
      if (marks_repository(*it)) repo = *it;
    }
    bool in_repo = false;
    for (const std::string& dir : chain) {
      in_repo = in_repo || (repo && dir == *repo);
      KORVANE_CHECK(push_level(dir, in_repo));
    }
    in_repo_ = repo.has_value();
    if (repo) {
      if (is_directory(join(*repo, ".git"))) {
        // The order of the pushes is the precedence: ignored() asks info/exclude before the global
        // file.
        KORVANE_TRY(auto exclude, load_ignore_file(join(*repo, ".git") + "/info/exclude", *repo));
        if (exclude) repo_files_.push_back(std::move(*exclude));
      }
      KORVANE_TRY(auto global, load_ignore_file(global_ignore_path(), *repo));
      if (global) repo_files_.push_back(std::move(*global));
    }
    return {};
  }

  // On success a level is pushed even if the directory has neither file, so that walk_dir's pop
  // always removes its own.
  Status<ProjectError> push_level(const std::string& dir, bool in_repo) {
    Level level;
    KORVANE_TRY(level.dot_ignore, load_ignore_file(join(dir, ".ignore"), dir));
    if (in_repo) {
      KORVANE_TRY(level.git_ignore, load_ignore_file(join(dir, ".gitignore"), dir));
    }
    levels_.push_back(std::move(level));
    return {};
  }

  // ".ignore" files first, then ".gitignore" files, then the repository's
  // own files; within a kind the deepest directory decides.
  bool ignored(const std::string& path, bool is_dir) const {
    // The kind outranks the depth: "!gen" in /r/.ignore beats "gen" in /r/sub/.gitignore.
    for (auto kind : {&Level::dot_ignore, &Level::git_ignore}) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        const auto& file = (*it).*kind;
        if (!file) continue;
        Decision d = file->decide(path, is_dir);
        if (d != Decision::None) return d == Decision::Ignore;
      }
    }
    for (const IgnoreFile& file : repo_files_) {
      Decision d = file.decide(path, is_dir);
      if (d != Decision::None) return d == Decision::Ignore;
    }
    return false;
  }

  // Expects `dir` to have been reported and its level pushed already. The listing is read in full
  // and closed before any recursion, so a deep tree does not hold a descriptor per level.
  Status<ProjectError> walk_dir(const std::string& dir, std::size_t depth) {
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return err(walker_error(std::error_code(errno, std::system_category()), dir));
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call and saved before closedir can change it.
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") children.push_back({std::string(name), e->d_type});
        errno = 0;
      }
      int read_errno = errno;
      ::closedir(d);
      if (read_errno != 0) return err(walker_error(std::error_code(read_errno, std::system_category()), dir));
    }
    for (const Child& child : children) {
      // Hidden names are dropped before any rule is asked, so a negated rule cannot bring them
      // back.
      if (child.name[0] == '.') continue;
      std::string path = join(dir, child.name);
      unsigned char type = child.type;
      // Some file systems do not fill in d_type. lstat keeps a link a link, so it is not descended
      // into.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
          return err(walker_error(std::error_code(errno, std::system_category()), path));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      bool is_dir = type == DT_DIR;
      // An ignored directory is never opened, so a negated rule for something inside it has no
      // effect.
      if (ignored(path, is_dir)) continue;
      WalkEntry entry{path, depth + 1, is_dir, type == DT_LNK, type == DT_REG};
      KORVANE_CHECK(visit_(entry));
      if (!is_dir || (options_.max_depth && entry.depth >= *options_.max_depth)) continue;
      bool outer_repo = in_repo_;
      in_repo_ = in_repo_ || marks_repository(path);
      KORVANE_CHECK(push_level(path, in_repo_));
      // The result is kept until the level is popped and in_repo_ restored; the siblings that
      // follow must not see this directory's rules.
      auto walked = walk_dir(path, entry.depth);
      levels_.pop_back();
      in_repo_ = outer_repo;
      KORVANE_CHECK(std::move(walked));
    }
    return {};
  }

  const WalkOptions& options_;
  const std::function<Status<ProjectError>(const WalkEntry&)>& visit_;
  std::vector<Level> levels_;
  std::vector<IgnoreFile> repo_files_;
  bool in_repo_ = false;
};

}  // namespace

Status<ProjectError> walk(const std::string& root, const WalkOptions& options,
                          const std::function<Status<ProjectError>(const WalkEntry&)>& visit) {
  return Walker(options, visit).run(root);
}

}  // namespace korvane::project
