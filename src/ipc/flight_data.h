// The fields of one FlightData message, read by their position in the
// pieces the network delivered: a field that lies in one piece, at an
// 8-byte aligned address, is used in place; any other is copied once into
// an aligned block of the body pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "ipc/decoder.h"

namespace korvane::ipc {

struct Piece {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The message's bytes in order; `owner` keeps them alive for as long as a
// field used in place is referenced.
struct MessagePieces {
  std::span<const Piece> pieces;
  std::shared_ptr<const void> owner;
};

struct FlightDataFields {
  std::shared_ptr<arrow::Buffer> data_header;   // null when absent or empty
  std::shared_ptr<arrow::Buffer> app_metadata;  // null when absent or empty
  std::shared_ptr<arrow::Buffer> data_body;     // null when absent or empty
};

// A message that is not protobuf, whose field is cut short, or that has
// neither a data header nor application metadata is an error that says so.
Result<FlightDataFields, Error> parse_flight_data(const MessagePieces& message);

// What parse_flight_data and the decoder make of one message: a validated
// batch, nothing (a schema, a dictionary, metadata alone), or an error.
Result<Batch, Error> decode_flight_data(MessageDecoder& decoder, const MessagePieces& message);

}  // namespace korvane::ipc
