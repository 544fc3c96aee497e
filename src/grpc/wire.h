// The job service's wire format, driven by the descriptors that protoc
// generates: a lenient decoder with the service's error texts, an encoder
// that writes fields in ascending number, and the debug text of records.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane::proto {

struct DecodeError {
  std::string description;
  // (message name, field name), innermost first.
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string text() const;
};

inline constexpr std::uint32_t kRecursionBudget = 100;

// Decodes the whole buffer into `out` (which should be empty); on an error
// `out` holds a partial value that the caller must not use.
Status<DecodeError> decode(std::string_view bytes, google::protobuf::Message& out,
                           std::uint32_t budget = kRecursionBudget);

template <class M>
Result<M, DecodeError> decode_as(std::string_view bytes) {
  M message;
  KORVANE_CHECK(decode(bytes, message));
  return message;
}

void encode_varint(std::uint64_t value, std::string& out);

// Appends the message's encoding to `out`. Encoding cannot fail.
void encode(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);

// "Name { field: value, ... }", absent values as None, present ones as Some(..).
std::string debug_text(const google::protobuf::Message& message);

// The debug text of the oneof `name` of `message`, "Variant(Message { .. })",
// or nothing when no variant is held.
std::optional<std::string> oneof_debug_text(const google::protobuf::Message& message,
                                            std::string_view name);

}  // namespace korvane::proto
