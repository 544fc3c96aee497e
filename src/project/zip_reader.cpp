/*
 * Unpacks a zip archive held in memory into names and contents, with libzip doing the parsing. The
 * output limit is worked out once from the archive's size and drawn down by one counter that the
 * entries share, so many small files are held to the same total as a single large one. The first
 * entry that fails makes the whole call fail.
 */
#include "project/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace korvane::project {
namespace {

// Discarding frees the archive without trying to write anything back.
struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// A zip_error_t is a value that owns a message once libzip has formatted it.
struct ErrorScope {
  zip_error_t error;
  ErrorScope() { zip_error_init(&error); }
  ~ErrorScope() { zip_error_fini(&error); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// `left` is what the bound still allows; each chunk is counted before it is
// kept, so a bomb costs at most the bound and one chunk.
Result<std::string, ZipError> read_file(zip_t* archive, zip_uint64_t index, std::uint64_t& left) {
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return err(ZipError::Unreadable);
  std::string content;
  char buf[65536];
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
    if (got < 0) return err(ZipError::Unreadable);
    if (got == 0) break;
    const auto n = static_cast<std::uint64_t>(got);
    if (n > left) return err(ZipError::PastBound);
    left -= n;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // Closing is where a wrong checksum shows.
  if (zip_fclose(file.release()) != 0) return err(ZipError::Unreadable);
  return content;
}

// The division tests for overflow before multiplying, so `max_ratio` must not be zero. With 1000
// bytes, ratio 100, floor 500000 and a maximum of 2000000, the ratio gives 100000, the floor
// raises it to 500000, and that is the result.
std::uint64_t allowed(std::uint64_t archive_size, const InflateBound& bound) {
  const std::uint64_t by_ratio = archive_size > std::numeric_limits<std::uint64_t>::max() / bound.max_ratio
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : archive_size * bound.max_ratio;
  return std::min(bound.max_bytes, std::max(bound.ratio_floor, by_ratio));
}

}  // namespace

Result<std::vector<ZipEntry>, ZipError> read_zip(std::string_view bytes, const InflateBound& bound) {
  std::uint64_t left = allowed(bytes.size(), bound);
  ErrorScope scope;
  // The source refers to `bytes` without copying, so the buffer must stay valid until the archive
  // is gone.
  std::unique_ptr<zip_source_t, SourceFree> source(
      zip_source_buffer_create(bytes.data(), bytes.size(), 0, &scope.error));
  if (!source) return err(ZipError::Unreadable);
  // libzip takes over the source only when opening succeeds; on failure it is still ours to free,
  // hence the release after the null check.
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(source.get(), ZIP_RDONLY, &scope.error));
  if (!archive) return err(ZipError::Unreadable);
  (void)source.release();  // the archive owns it now

  std::vector<ZipEntry> entries;
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    if (name == nullptr || zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &st) != 0) {
      return err(ZipError::Unreadable);
    }
    std::string_view entry(name);
    // A trailing slash or backslash marks a directory entry.
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) continue;
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return err(ZipError::Unreadable);
    if (st.encryption_method != ZIP_EM_NONE) return err(ZipError::Unreadable);
    auto content = read_file(archive.get(), index, left);
    if (!content) return err(content.error());
    entries.push_back({std::string(entry), std::move(*content)});
  }
  return entries;
}

}  // namespace korvane::project
