// Result rows as JSON objects: one array of them, or one object a line.
// Members in column order; a null value leaves its member out.
#pragma once

#include <memory>

#include "exports/file_sink.h"
#include "exports/result_writer.h"

namespace korvane::exports {

enum class JsonLayout { array, lines };

// `parallel` false formats on the calling thread only.
std::unique_ptr<ResultWriter> make_json_writer(FileSink sink, JsonLayout layout, bool parallel = true);

}  // namespace korvane::exports
