// The output file of an export. It is opened only once the result stream
// exists, so that a failed query leaves an existing file as it was.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "exports/export_error.h"

namespace korvane::exports {

class FileSink {
 public:
  // Creates or truncates `path` for writing, mode 0666 before the umask; the
  // path is taken as given (no "~" expansion, no parent directories made).
  static Result<FileSink, ExportError> create(const std::string& path);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  // Writes every byte or fails with the errno of the failed write.
  Status<int> write_all(std::string_view bytes);
  // `first` then `second`, in as few calls as the system takes.
  Status<int> write_all(std::string_view first, std::string_view second);
  Status<ExportError> close();
  // Hands the descriptor over to a writer that closes it itself.
  int release();

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvane::exports
