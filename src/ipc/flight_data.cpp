/*
 * Reads one FlightData message directly from the pieces of memory that hold it, walking the
 * protobuf wire format without joining the pieces first. A cursor hides the joins; the parser
 * loops over the fields, checks each length against the bytes left, and takes or skips the
 * payload. What it takes either points into the pieces and shares their owner, or is copied into a
 * block from the body pool. Header and body then go to a MessageDecoder that the caller keeps
 * across messages, so a stream's messages must come in order, schema first.
 */
#include "ipc/flight_data.h"

#include <arrow/buffer.h>

#include <cstring>
#include <string>
#include <utility>

namespace korvane::ipc {
namespace {

// FlightData's field numbers in the Flight protocol.
constexpr std::uint32_t kDataHeader = 2;
constexpr std::uint32_t kAppMetadata = 3;
constexpr std::uint32_t kDataBody = 1000;

constexpr std::uintptr_t kInPlaceAlignment = 8;

// A buffer that points into the received pieces and keeps them alive.
class Borrowed final : public arrow::Buffer {
 public:
  Borrowed(const std::uint8_t* data, std::int64_t size, std::shared_ptr<const void> owner)
      : arrow::Buffer(data, size), owner_(std::move(owner)) {}

 private:
  // Held only for its lifetime: the base class stores just an address and a size, so without this
  // share the pieces could be freed under a batch that still points into them.
  std::shared_ptr<const void> owner_;
};

Err<Error> malformed(std::string what) { return err(Error{"malformed FlightData: " + what}); }

const char* field_name(std::uint32_t number) {
  switch (number) {
    case 1: return "flight_descriptor";
    case kDataHeader: return "data_header";
    case kAppMetadata: return "app_metadata";
    case kDataBody: return "data_body";
  }
  return "an unknown field";
}

// A reading position over the pieces.
class Cursor {
 public:
  // Settling here passes leading empty pieces, so a message made only of empty pieces is at its
  // end at once.
  explicit Cursor(const MessagePieces& message) : message_(message) {
    for (const auto& p : message_.pieces) left_ += p.size;
    settle();
  }

  bool at_end() const { return piece_ == message_.pieces.size(); }
  std::size_t left() const { return left_; }

  bool byte(std::uint8_t& out) {
    if (at_end()) return false;
    out = message_.pieces[piece_].data[offset_];
    advance(1);
    return true;
  }

  // False when the bytes end inside the varint or it runs past ten bytes.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      std::uint8_t b;
      if (!byte(b)) return false;
      // The tenth byte lands at bit 63, where a single bit still fits; a larger value would
      // overflow 64 bits, and a continuation bit would ask for an eleventh byte.
      if (shift == 63 && b > 1) return false;
      // Low groups come first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Needs n <= left(), or the loop would index past the last piece.
  void skip(std::size_t n) {
    while (n > 0) {
      const std::size_t here = std::min(n, message_.pieces[piece_].size - offset_);
      advance(here);
      n -= here;
    }
  }

  // The next n bytes (n <= left()) in place or copied into one aligned block.
  Result<std::shared_ptr<arrow::Buffer>, Error> take(std::size_t n) {
    // Must come before the piece is looked up: an empty field can end the message, when piece_ is
    // already past the last piece. The null result makes an empty field look the same as an absent
    // one.
    if (n == 0) return std::shared_ptr<arrow::Buffer>();
    const Piece& piece = message_.pieces[piece_];
    const std::uint8_t* start = piece.data + offset_;
    if (piece.size - offset_ >= n && reinterpret_cast<std::uintptr_t>(start) % kInPlaceAlignment == 0) {
      advance(n);
      return std::shared_ptr<arrow::Buffer>(
          std::make_shared<Borrowed>(start, static_cast<std::int64_t>(n), message_.owner));
    }
    KORVANE_TRY(auto block, allocate_body(static_cast<std::int64_t>(n)));
    auto* out = block->mutable_data();
    std::size_t copied = 0;
    // With 100 bytes wanted and 60 left in this piece, the rounds copy 60, then 40 from the next.
    while (copied < n) {
      const Piece& p = message_.pieces[piece_];
      const std::size_t here = std::min(n - copied, p.size - offset_);
      std::memcpy(out + copied, p.data + offset_, here);
      copied += here;
      advance(here);
    }
    return block;
  }

 private:
  // n must not reach beyond the current piece, since settle() tests for its exact end.
  void advance(std::size_t n) {
    offset_ += n;
    left_ -= n;
    settle();
  }
  // Moves past finished (and empty) pieces.
  void settle() {
    // Keeps the invariant the readers index by: either the cursor is at the end or offset_ lies
    // inside a non-empty piece.
    while (piece_ < message_.pieces.size() && offset_ == message_.pieces[piece_].size) {
      ++piece_;
      offset_ = 0;
    }
  }

  const MessagePieces& message_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  std::size_t left_ = 0;
};

}  // namespace

Result<FlightDataFields, Error> parse_flight_data(const MessagePieces& message) {
  Cursor at(message);
  FlightDataFields fields;
  while (!at.at_end()) {
    std::uint64_t key;
    if (!at.varint(key)) return malformed("a field key is cut short");
    // Key 18 gives field 2 with wire type 2, a data_header. The narrowing is harmless because the
    // range check below uses the full key.
    const auto number = static_cast<std::uint32_t>(key >> 3);
    const auto wire = static_cast<unsigned>(key & 7);
    if ((key >> 3) == 0 || (key >> 3) > 0x1fffffff) return malformed("not protobuf: field number 0 or out of range");
    const bool known = number == 1 || number == kDataHeader || number == kAppMetadata || number == kDataBody;
    if (known && wire != 2) {
      return malformed(std::string("not protobuf: ") + field_name(number) + " is not length-delimited");
    }
    switch (wire) {
      case 0: {
        std::uint64_t ignored;
        if (!at.varint(ignored)) return malformed("a varint field is cut short");
        break;
      }
      case 1:
      case 5: {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (at.left() < n) return malformed("a fixed-width field is cut short");
        at.skip(n);
        break;
      }
      case 2: {
        std::uint64_t length;
        if (!at.varint(length)) return malformed(std::string("the length of ") + field_name(number) + " is cut short");
        // Compared as 64 bits before the cast. This bounds what take() may allocate by the bytes
        // present and meets the precondition of take() and skip().
        if (length > at.left()) return malformed(std::string(field_name(number)) + " is cut short");
        const auto n = static_cast<std::size_t>(length);
        if (number == kDataHeader || number == kAppMetadata || number == kDataBody) {
          // A repeated field replaces the earlier one, as protobuf reads it.
          KORVANE_TRY(auto bytes, at.take(n));
          if (number == kDataHeader) {
            fields.data_header = std::move(bytes);
          } else if (number == kAppMetadata) {
            fields.app_metadata = std::move(bytes);
          } else {
            fields.data_body = std::move(bytes);
          }
        } else {
          at.skip(n);
        }
        break;
      }
      default: return malformed("not protobuf: wire type " + std::to_string(wire));
    }
  }
  // A message with only a body or descriptor fails here, as does one whose header and metadata are
  // both empty.
  if (!fields.data_header && !fields.app_metadata) return malformed("neither data_header nor app_metadata");
  return fields;
}

// A null batch is a success without rows: application metadata alone, a schema or a dictionary.
Result<Batch, Error> decode_flight_data(MessageDecoder& decoder, const MessagePieces& message) {
  KORVANE_TRY(auto fields, parse_flight_data(message));
  // Application metadata alone carries no rows.
  if (!fields.data_header) return Batch{};
  // The flatbuffer verifier wants its table aligned; a header is small.
  if (reinterpret_cast<std::uintptr_t>(fields.data_header->data()) % kInPlaceAlignment != 0) {
    KORVANE_TRY(auto copy, allocate_body(fields.data_header->size()));
    std::memcpy(copy->mutable_data(), fields.data_header->data(), static_cast<std::size_t>(fields.data_header->size()));
    fields.data_header = std::move(copy);
  }
  return decoder.decode(std::move(fields.data_header), std::move(fields.data_body));
}

}  // namespace korvane::ipc
