// What an export hands its batches to: created over the open file with the
// result schema, fed one batch at a time, closed at the end of the stream.
// A writer may still be formatting a batch when write returns (it keeps the
// batch's columns until then), so a batch's error can come with a later call
// or with close(). Dropping a writer without close() puts what it was handed
// into the file up to the first failure, and no more.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "core/result.h"
#include "exports/export_error.h"

namespace korvane::exports {

class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual Status<ExportError> write(const arrow::RecordBatch& batch) = 0;
  virtual Status<ExportError> close() = 0;
  // Puts every batch handed over so far into the file; the first error among
  // them. For a stream that failed after some batches: a batch before the
  // failure may itself have failed, and that error is the one to report.
  virtual Status<ExportError> drain() { return {}; }
};

// Why the columns of `batch` cannot go under those of `first` (names, types
// and order), or nullopt when they agree.
std::optional<std::string> schema_change(const arrow::Schema& first, const arrow::Schema& batch);

}  // namespace korvane::exports
