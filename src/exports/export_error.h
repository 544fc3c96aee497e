// The failure of writing a result file, as one of the Arrow library's error
// kinds: the kind's prefix is part of the text the user reads.
#pragma once

#include <string>

namespace korvane::exports {

enum class ExportErrorKind { io, csv, json, parquet };

struct ExportError {
  ExportErrorKind kind;
  std::string detail;

  // "Io error: ...", "Csv error: ...", "Json error: ...", "Parquet argument error: ...".
  std::string text() const;
};

// The system's description of `errno_value` and " (os error N)".
std::string system_error_text(int errno_value);

// A failed file-system call as the input/output kind.
ExportError io_error(int errno_value);

}  // namespace korvane::exports
