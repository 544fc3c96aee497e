// Any body through the streaming load-table reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/iceberg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = korvane::api::iceberg::read_load_table_result(std::string_view(reinterpret_cast<const char*>(data), size));
  // A failed read also has its error text built, so a crash in that rendering shows up too.
  if (!r.ok()) (void)r.error().display();
  return 0;
}
