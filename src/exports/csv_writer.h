// Our CSV dialect over Arrow batches: header from the first batch, ","
// between fields, LF after records, quotes only where needed.
#pragma once

#include <memory>

#include "exports/file_sink.h"
#include "exports/result_writer.h"

namespace korvane::exports {

// `parallel` false formats on the calling thread only.
std::unique_ptr<ResultWriter> make_csv_writer(FileSink sink, bool parallel = true);

}  // namespace korvane::exports
