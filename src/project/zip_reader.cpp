#include "project/zip_reader.h"

#include <zip.h>

#include <memory>

namespace korvane::project {
namespace {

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

std::optional<std::string> read_file(zip_t* archive, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string content;
  char buf[65536];
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buf, static_cast<std::size_t>(got));
  }
  // Closing is where a wrong checksum shows.
  if (zip_fclose(file.release()) != 0) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::vector<ZipEntry>> read_zip(std::string_view bytes) {
  ErrorScope scope;
  std::unique_ptr<zip_source_t, SourceFree> source(
      zip_source_buffer_create(bytes.data(), bytes.size(), 0, &scope.error));
  if (!source) return std::nullopt;
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(source.get(), ZIP_RDONLY, &scope.error));
  if (!archive) return std::nullopt;
  (void)source.release();  // the archive owns it now

  std::vector<ZipEntry> entries;
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    if (name == nullptr || zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &st) != 0) return std::nullopt;
    std::string_view entry(name);
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) continue;
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
    if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
    auto content = read_file(archive.get(), index);
    if (!content) return std::nullopt;
    entries.push_back({std::string(entry), std::move(*content)});
  }
  return entries;
}

}  // namespace korvane::project
