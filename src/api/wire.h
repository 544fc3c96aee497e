// Path-tracked reading of catalog wire records from JSON values: the failure
// type and the readers of the records that come inside a response's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "api/types.h"
#include "core/result.h"

namespace korvane::api {

struct WirePathSegment {
  enum class Kind : std::uint8_t { Key, Index, Unknown };
  Kind kind = Kind::Key;
  std::string key;
  std::uint64_t index = 0;
};

using WirePath = std::vector<WirePathSegment>;

struct WireReadError {
  WirePath path;  // outermost first; empty when the outermost value failed
  std::string message;

  // "fields[2].name: message", or the message alone for an empty path.
  std::string text() const;
};

template <class T>
using WireResult = Result<T, WireReadError>;

// Readers of a response's data value, each starting with an empty path.
WireResult<Branch> read_branch(json::Value data);
WireResult<Tag> read_tag(json::Value data);
WireResult<Namespace> read_namespace(json::Value data);
WireResult<Table> read_table(json::Value data);
WireResult<std::vector<Branch>> read_branch_list(json::Value data);
WireResult<std::vector<Tag>> read_tag_list(json::Value data);
WireResult<std::vector<Namespace>> read_namespace_list(json::Value data);
WireResult<std::vector<Table>> read_table_list(json::Value data);
WireResult<std::vector<Commit>> read_commit_list(json::Value data);
// An element of the lists above, read on its own as the element at `index`:
// the record, or the failure the list reader gives for it.
WireResult<Branch> read_branch_element(json::Value element, std::uint64_t index);
WireResult<Tag> read_tag_element(json::Value element, std::uint64_t index);
WireResult<Namespace> read_namespace_element(json::Value element, std::uint64_t index);
WireResult<Table> read_table_element(json::Value element, std::uint64_t index);
WireResult<Commit> read_commit_element(json::Value element, std::uint64_t index);

// The same records read straight from the text, in their plain form only: an
// object whose members for the record's fields are strings. The scanner
// stands at the value, `depth` containers open around it. False when the
// value is anything else, which the readers above then read to the exact
// record or failure.
bool read_plain_branch(json::Scanner& s, int depth, Branch& out);
bool read_plain_tag(json::Scanner& s, int depth, Tag& out);
bool read_plain_namespace(json::Scanner& s, int depth, Namespace& out);

// Reads an RFC 3339 date-time leniently ("T", "t" or a blank between date and
// time, "Z", "z", "UTC" or a numeric offset, blanks before the offset and at
// the end) and converts it to UTC. Returns nullptr, or the grammar's message.
const char* parse_rfc3339(std::string_view text, UtcDateTime& out);

// A catalog ref read from a JSON value (the fields of commits and error contexts).
WireResult<CatalogRef> read_catalog_ref(json::Value value);

}  // namespace korvane::api
