#include "project/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/log.h"
#include "project/glob.h"
#include "project/project_internal.h"
#include "project/walk.h"

namespace korvane::project {
namespace {

using Kind = ProjectError::Kind;

constexpr const char* kFixedPatterns[] = {"*.py", "*.sql", "requirements.txt", "korvane_project.yml",
                                          "korvane_project.yaml"};

// Fixed entry settings: 1980-01-01 00:00:00 and a regular file with mode 0644.
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint32_t kUnixMode = 0100644;

// An archive without entries is its end record alone; libzip writes nothing
// at all for one.
constexpr unsigned char kEmptyArchive[22] = {'P', 'K', 5, 6};

// The user reads "failed to create archive"; libzip's reason goes to the log.
ProjectError archive_error(zip_error_t* error) {
  const char* reason = error != nullptr ? zip_error_strerror(error) : "archive error";
  KORVANE_DEBUG("korvane::project::archive", "libzip failed", {"reason", reason});
  return ProjectError::of(Kind::CreateArchive, reason);
}

Result<std::set<std::string>, ProjectError> collect_files(const std::string& root, const std::vector<Glob>& patterns,
                                                          bool whole_tree) {
  std::set<std::string> files;
  WalkOptions options;
  if (!whole_tree) options.max_depth = 1;
  KORVANE_CHECK(walk(root, options, [&](const WalkEntry& entry) -> Status<ProjectError> {
    // The walk starts at the canonical root and follows no link, so only a
    // link's path can differ from its canonical form.
    std::string canonical = entry.path;
    if (entry.is_symlink) {
      KORVANE_TRY(canonical, canonicalize(entry.path));
      struct stat st{};
      if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    } else if (!entry.is_file) {
      return {};
    }
    auto rel = relative_to(canonical, root);
    if (!rel) {
      ProjectError e = ProjectError::of(Kind::SymlinkNotAllowed, entry.path);
      e.target = canonical;
      return err(std::move(e));
    }
    for (const Glob& g : patterns) {
      if (g.matches(*rel)) {
        files.insert(std::move(canonical));
        break;
      }
    }
    return {};
  }));
  return files;
}

// zip_open_from_source fills two function-local bitmaps of the source
// commands it needs on its first call, one after the other and with no lock:
// a second thread that opens at that moment sees the first filled and the
// second still all ones, takes its writable buffer for a read-only one and
// fails with "Read-only archive". One open, done before any other can start,
// fills both for the process.
bool prime_libzip() {
  zip_error_t error;
  zip_error_init(&error);
  if (zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error)) {
    if (zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error)) {
      zip_discard(archive);  // takes the source with it
    } else {
      zip_source_free(source);
    }
  }
  zip_error_fini(&error);
  return true;
}

class ZipWriter {
 public:
  ZipWriter() { zip_error_init(&error_); }
  ~ZipWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
    zip_error_fini(&error_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status<ProjectError> open() {
    static const bool primed = prime_libzip();
    (void)primed;
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (buffer_ == nullptr) return err(archive_error(&error_));
    zip_source_keep(buffer_);  // outlives the archive, which releases its reference on close
    archive_ = zip_open_from_source(buffer_, ZIP_CREATE | ZIP_TRUNCATE, &error_);
    if (archive_ == nullptr) {
      zip_source_free(buffer_);  // the reference the archive would have taken over
      return err(archive_error(&error_));
    }
    return {};
  }

  // libzip compresses when the archive is closed, so it takes its own copy.
  Status<ProjectError> add(const std::string& name, const std::string& bytes) {
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) return err(ProjectError::of(Kind::CreateArchive, "out of memory"));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(archive_, copy, bytes.size(), 1);
    if (source == nullptr) {
      std::free(copy);
      return err(archive_error(zip_get_error(archive_)));
    }
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return err(archive_error(zip_get_error(archive_)));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive_, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) {
      return err(archive_error(zip_get_error(archive_)));
    }
    ++entries_;
    return {};
  }

  Result<std::vector<unsigned char>, ProjectError> finish() {
    if (entries_ == 0) return std::vector<unsigned char>(std::begin(kEmptyArchive), std::end(kEmptyArchive));
    if (zip_close(archive_) != 0) return err(archive_error(zip_get_error(archive_)));
    archive_ = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(buffer_) != 0) {
      return err(archive_error(zip_source_error(buffer_)));
    }
    std::vector<unsigned char> out(st.size);
    zip_int64_t n = zip_source_read(buffer_, out.data(), out.size());
    zip_source_close(buffer_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return err(archive_error(zip_source_error(buffer_)));
    return out;
  }

 private:
  zip_error_t error_;
  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::size_t entries_ = 0;
};

}  // namespace

std::optional<std::string> relative_to(const std::string& path, const std::string& dir) {
  std::string prefix = dir == "/" ? dir : dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

Result<std::string, ProjectError> check_relative_path(std::string_view path) {
  if (path.size() < 4 || path.substr(path.size() - 4) != ".sql") {
    return err(ProjectError::of(Kind::GlobNotAllowed, std::string(path)));
  }
  if (path.front() == '/')
    return err(ProjectError::of(Kind::GlobNotAllowed, fmt::format("{} is an absolute path", path)));
  // Backslashes become separators below, so they separate components here too.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return err(ProjectError::of(Kind::GlobNotAllowed, std::string(path)));
    start = end + 1;
  }
  std::string pattern(path.substr(0, 2) == "./" ? path.substr(2) : path);
  for (char& c : pattern) {
    if (c == '\\') c = '/';
  }
  return pattern;
}

Result<std::vector<unsigned char>, ProjectError> build_archive(const ProjectFile& project) {
  const std::string& file = project.file_path;
  std::size_t slash = file.rfind('/');
  if (project.root.empty() && (file.empty() || file == "/" || (slash == 0 && file.size() == 1))) {
    return err(ProjectError::read_file(std::make_error_code(std::errc::invalid_argument), "invalid project file path"));
  }
  std::string root = !project.root.empty()        ? project.root
                     : slash == std::string::npos ? ""
                     : slash == 0                 ? "/"
                                                  : file.substr(0, slash);

  std::vector<std::string> include_patterns;
  for (const std::string& include : project.include_paths) {
    KORVANE_TRY(std::string pattern, check_relative_path(include));
    include_patterns.push_back(std::move(pattern));
  }
  KORVANE_TRY(std::string canonical_root, canonicalize(root.empty() ? "." : root));

  std::vector<Glob> patterns;
  for (const std::string& p : include_patterns) {
    auto glob = Glob::compile(p);
    if (!glob.ok()) return err(ProjectError::of(Kind::InvalidGlob, glob.error()));
    patterns.push_back(std::move(*glob));
  }
  for (const char* p : kFixedPatterns) patterns.push_back(std::move(*Glob::compile(p)));

  KORVANE_TRY(auto files, collect_files(canonical_root, patterns, !include_patterns.empty()));

  ZipWriter zip;
  KORVANE_CHECK(zip.open());
  std::string buffer;
  for (const std::string& path : files) {
    auto rel = relative_to(path, root.empty() ? canonical_root : root);
    if (!rel) return err(ProjectError::of(Kind::RelativePath));
    // The user's files are taken whole whatever their size: memory is their
    // only bound, and a file too large for what is left fails its read.
    auto read = file::read_small_into(path, std::numeric_limits<std::size_t>::max(), buffer);
    if (!read.ok()) return err(ProjectError::read_file(file::error_code_of(read.error())));
    KORVANE_CHECK(zip.add(*rel, buffer));
  }
  return zip.finish();
}

}  // namespace korvane::project
