// FlightData messages one after another through the decoder of one Flight
// stream, as grpc hands them over. The input is a run of messages, each
// after a four-byte little-endian length (the last one takes what is
// left). Its first byte lays them out: the low three bits put each message
// that many bytes off an 8-byte boundary, the rest cut it into pieces of
// that many bytes (0: one piece), so fields fall across pieces and off
// alignment as they do in received slices.
#include <arrow/buffer.h>
#include <arrow/record_batch.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ipc/decoder.h"
#include "ipc/flight_data.h"
#include "read_batch.h"

using namespace korvane::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t shift = data[0] & 7;
  const std::size_t cut = data[0] >> 3;
  std::size_t at = 1;
  MessageDecoder decoder;
  while (at < size) {
    std::size_t length = size - at;
    if (length >= 4) {
      std::uint32_t declared;
      std::memcpy(&declared, data + at, 4);
      at += 4;
      length = std::min<std::size_t>(declared, size - at);
    } else {
      at = size;  // a tail too short for a length is no message
      break;
    }
    // A block of its own for each message, so that a read past it is one
    // past the allocation.
    auto memory = *arrow::AllocateBuffer(static_cast<std::int64_t>(length + shift + 8));
    std::uint8_t* base = memory->mutable_data() + shift;
    std::memcpy(base, data + at, length);
    at += length;
    std::vector<Piece> pieces;
    for (std::size_t p = 0; p < length || pieces.empty();) {
      const std::size_t n = cut == 0 ? length - p : std::min(cut, length - p);
      pieces.push_back(Piece{base + p, n});
      p += n;
      if (n == 0) break;
    }
    std::shared_ptr<arrow::Buffer> owner = std::move(memory);
    auto item = decode_flight_data(decoder, MessagePieces{pieces, owner});
    if (!item.ok()) break;
    if (*item) read_batch(**item);
  }
  return 0;
}
