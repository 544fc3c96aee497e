// The job service's wire format over the records that src/grpc/gen_messages.py
// generates and their field tables: a lenient decoder with the service's
// error texts, an encoder that writes fields in ascending number, and the
// debug text of records.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane::grpc {

namespace table {
struct MessageTable;
}

struct DecodeError {
  std::string description;
  // (message name, field name), innermost first.
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string text() const;
};

inline constexpr std::uint32_t kRecursionBudget = 100;

// A generated record: its table is found next to it.
template <class M>
concept Record = requires(const M& m) {
  { table_of(m) } -> std::same_as<const table::MessageTable&>;
};

// The record-independent forms; a record's table comes from table_of(record).
Status<DecodeError> decode_record(std::string_view bytes, const table::MessageTable& table, void* out,
                                  std::uint32_t budget);
void encode_record(const table::MessageTable& table, const void* record, std::string& out);
std::string record_debug_text(const table::MessageTable& table, const void* record);
std::optional<std::string> record_oneof_debug_text(const table::MessageTable& table, const void* record,
                                                   std::string_view name);

// Decodes the whole buffer into `out` (which should be empty); on an error
// `out` holds a partial value that the caller must not use.
template <Record M>
Status<DecodeError> decode(std::string_view bytes, M& out, std::uint32_t budget = kRecursionBudget) {
  return decode_record(bytes, table_of(out), &out, budget);
}

template <Record M>
Result<M, DecodeError> decode_as(std::string_view bytes) {
  M message;
  KORVANE_CHECK(decode(bytes, message));
  return message;
}

void encode_varint(std::uint64_t value, std::string& out);

// Appends the record's encoding to `out`. Encoding cannot fail.
template <Record M>
void encode(const M& message, std::string& out) {
  encode_record(table_of(message), &message, out);
}
template <Record M>
std::string encode(const M& message) {
  std::string out;
  encode(message, out);
  return out;
}

// "Name { field: value, ... }", absent values as None, present ones as Some(..).
template <Record M>
std::string debug_text(const M& message) {
  return record_debug_text(table_of(message), &message);
}

// The debug text of the oneof `name` of `message`, "Variant(Message { .. })",
// or nothing when no variant is held.
template <Record M>
std::optional<std::string> oneof_debug_text(const M& message, std::string_view name) {
  return record_oneof_debug_text(table_of(message), &message, name);
}

}  // namespace korvane::grpc
