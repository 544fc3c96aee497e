// The formats a query's result can be written to. The core's method records
// name them across the query library's entries, so this header holds
// nothing that needs Arrow.
#pragma once

namespace korvane::exports {

enum class ResultFileFormat { csv, json_array, json_lines, parquet };

}  // namespace korvane::exports
