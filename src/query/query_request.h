// What one query or scan call asks for, as the caller gave it: filled by the
// Python glue, carried across the query library's entries, checked by the
// flow. Plain values only, so that the core can fill it without knowing any
// transport.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::query {

struct QueryRequest {
  std::string query;
  std::optional<std::string> ref;
  std::optional<std::uint64_t> max_rows;
  std::optional<std::string> cache;  // "on" or "off"
  std::optional<std::string> ns;
  std::optional<std::map<std::string, std::string>> args;  // win over the profile's defaults
  std::optional<std::uint32_t> priority;                   // 1 to 10
  std::optional<std::uint64_t> client_timeout;             // seconds; absent or 0: 1800
};

// What Client.scan reads besides a query's values.
struct ScanRequest {
  std::string table;
  std::optional<std::vector<std::string>> columns;  // absent: every column
  std::optional<std::string> filters;               // a SQL filter expression
  std::optional<std::uint64_t> limit;
};

}  // namespace korvane::query
