/*
 * Translates between records and the protobuf wire format by walking field tables, so one decoder,
 * one encoder and one debug printer serve the different record types. Decoding runs from
 * decode_record into Decoder, whose message loop reads a key, finds the field and lets merge_field
 * store the value through the field's Storage functions; nested messages re-enter that loop with a
 * smaller budget. Encoding walks by_number and appends to a string, while debug text walks the
 * fields as declared. Records are seen as void*, so the table passed along has to be the one that
 * belongs to the record.
 */
#include "grpc/protobuf.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/ascii.h"
#include "core/quoted.h"
#include "grpc/protobuf_table.h"

namespace korvane::grpc {
namespace {

using table::EnumTable;
using table::Field;
using table::Kind;
using table::Label;
using table::MessageTable;
using table::WireType;

// Indexed by the wire number itself, so the order must match WireType. read_key rejects numbers
// above 5, which keeps the lookup in expect within range.
constexpr std::array<std::string_view, 6> kWireTypeNames = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                            "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Field names that the service's own records spell as raw identifiers.
std::string field_label(std::string_view name) {
  if (name == "ref" || name == "type") return fmt::format("r#{}", name);
  return std::string(name);
}

// The context starts empty; message() appends one pair per enclosing message as the error travels
// outwards.
DecodeError error(std::string description) { return DecodeError{std::move(description), {}}; }

// Linear scan; null means the number is not in the table, which message() treats as a field to
// skip, not as an error.
const Field* find_field(const MessageTable& t, std::uint32_t number) {
  for (const Field& f : t.fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

// Maps are stored as vectors of pairs, so they share append, count and at with lists. For both
// labels make and get are null and must not be called.
bool is_repeated(const Field& f) { return f.label == Label::Repeated || f.label == Label::Map; }

// The slot a decoded value goes to: a new element of a list, else the value
// itself, made present.
void* slot(const Field& f, void* record) { return is_repeated(f) ? f.storage.append(record) : f.storage.make(record); }

bool zigzag(Kind k) { return k == Kind::SInt32 || k == Kind::SInt64; }

// Stores a varint or fixed-width payload in the element the kind names.
void store_number(Kind kind, std::uint64_t v, void* out) {
  switch (kind) {
    // Keeps the low 32 bits: -1 arrives as a ten-byte varint of all ones, is cut to 0xFFFFFFFF and
    // reads back as -1.
    case Kind::Int32:
    case Kind::SInt32:
    case Kind::SFixed32:
      *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      break;
    case Kind::Enum: {
      // Enumerations are open: any int32 is kept, listed or not.
      auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      // The element is an enum type with int32 underneath, not an int32 object, so its bytes are
      // copied.
      std::memcpy(out, &x, sizeof x);
      break;
    }
    case Kind::Int64:
    case Kind::SInt64:
    case Kind::SFixed64: *static_cast<std::int64_t*>(out) = static_cast<std::int64_t>(v); break;
    case Kind::UInt32:
    case Kind::Fixed32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(v); break;
    case Kind::UInt64:
    case Kind::Fixed64: *static_cast<std::uint64_t*>(out) = v; break;
    // Any non-zero payload counts as true, so a varint of 2 does too.
    case Kind::Bool: *static_cast<bool*>(out) = v != 0; break;
    case Kind::Float: {
      auto b32 = static_cast<std::uint32_t>(v);
      std::memcpy(out, &b32, 4);
      break;
    }
    case Kind::Double: std::memcpy(out, &v, 8); break;
    // Strings, bytes and messages do not get here: merge_field handles them before it reads a
    // number.
    default: break;
  }
}

// The element as its payload: negative int32 and enum values are
// sign-extended to ten bytes, sint values zigzagged, floats as their bits.
std::uint64_t number_bits(Kind kind, const void* in) {
  std::uint64_t v = 0;
  switch (kind) {
    case Kind::Int32:
    case Kind::SInt32:
    case Kind::SFixed32:
      // The sign extension also happens for sfixed32, where it does no harm because put_number
      // writes just the low four bytes.
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(*static_cast<const std::int32_t*>(in)));
      break;
    case Kind::Enum: {
      std::int32_t x;
      std::memcpy(&x, in, sizeof x);
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
      break;
    }
    case Kind::Int64:
    case Kind::SInt64:
    case Kind::SFixed64: v = static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(in)); break;
    case Kind::UInt32:
    case Kind::Fixed32: v = *static_cast<const std::uint32_t*>(in); break;
    case Kind::UInt64:
    case Kind::Fixed64: v = *static_cast<const std::uint64_t*>(in); break;
    case Kind::Bool: v = *static_cast<const bool*>(in) ? 1 : 0; break;
    case Kind::Float: {
      std::uint32_t b;
      std::memcpy(&b, in, 4);
      v = b;
      break;
    }
    case Kind::Double: std::memcpy(&v, in, 8); break;
    default: break;
  }
  if (zigzag(kind)) {
    auto s = static_cast<std::int64_t>(v);
    // The arithmetic shift gives all ones for negatives and zero otherwise: -2 becomes -4 ^ -1 =
    // 3, and 1 becomes 2. The 32-bit kinds were sign-extended above, so the shift by 63 finds
    // their sign as well.
    v = (static_cast<std::uint64_t>(s) << 1) ^ static_cast<std::uint64_t>(s >> 63);
  }
  return v;
}

// A forward cursor over borrowed bytes, which must outlive it. Each read checks what remains
// before moving, so pos_ never passes end_ and the subtraction end_ - pos_ cannot wrap.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(bytes.size()) {}

  // Merges fields into the record until the cursor reaches limit. Reads are bounded by end_ and
  // not by limit, so the cursor may stop beyond it; nested() checks for that afterwards. Empty
  // input succeeds and leaves the record as it was.
  Status<DecodeError> message(const MessageTable& t, void* record, std::size_t limit, std::uint32_t budget) {
    while (pos_ < limit) {
      // An error in the key or in a skipped field leaves without a context pair for this message;
      // just those from merge_field get one.
      KORVANE_TRY(auto key, read_key());
      auto [tag, wire] = key;
      const Field* field = find_field(t, tag);
      if (field == nullptr) {
        // Unknown fields are read past and dropped, so encoding the record again does not bring
        // them back.
        KORVANE_CHECK(skip(wire, tag, budget));
        continue;
      }
      auto merged = merge_field(*field, record, wire, budget);
      if (!merged.ok()) {
        DecodeError e = std::move(merged).error();
        // An entry's errors name only the map that holds it.
        if (!t.map_entry) {
          // A failing oneof member is reported under the name of its oneof, not under its own.
          std::string_view name =
              field->oneof >= 0 ? t.oneofs[static_cast<std::size_t>(field->oneof)].name : field->name;
          e.context.emplace_back(std::string(t.name), field_label(name));
        }
        return err(std::move(e));
      }
    }
    return {};
  }

 private:
  // Seven bits per byte, lowest group first, with the top bit meaning that more follows: AC 02
  // gives 44 + (2 << 7) = 300.
  Result<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end_) return err(error("invalid varint"));
      std::uint8_t b = data_[pos_++];
      // Nine bytes have filled 63 bits, so the tenth may add bit 63 alone. A larger value would
      // overflow or ask for an eleventh byte.
      if (i == 9 && b > 1) return err(error("invalid varint"));
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return err(error("invalid varint"));
  }

  // Splits a key into field number and wire type: 0x12 is 18, so the wire type is 18 & 7 = 2 and
  // the number 18 >> 3 = 2. The order of the checks decides which text a key with several faults
  // gets.
  Result<std::pair<std::uint32_t, std::uint32_t>, DecodeError> read_key() {
    KORVANE_TRY(std::uint64_t key, varint());
    if (key > 0xFFFFFFFFull) return err(error(fmt::format("invalid key value: {}", key)));
    auto wire = static_cast<std::uint32_t>(key & 7);
    if (wire > 5) return err(error(fmt::format("invalid wire type value: {}", wire)));
    auto tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) return err(error("invalid tag value: 0"));
    return std::pair{tag, wire};
  }

  Status<DecodeError> expect(std::uint32_t got, WireType want) {
    if (got == static_cast<std::uint32_t>(want)) return {};
    return err(error(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[got],
                                 kWireTypeNames[static_cast<std::size_t>(want)])));
  }

  Status<DecodeError> advance(std::uint64_t n) {
    // Compared with what remains instead of adding n to pos_, since a huge length from the input
    // could wrap the sum.
    if (n > end_ - pos_) return err(error("buffer underflow"));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

  // The result is a view into the input buffer; merge_field copies it into the record.
  Result<std::string_view, DecodeError> delimited() {
    KORVANE_TRY(std::uint64_t len, varint());
    std::size_t start = pos_;
    KORVANE_CHECK(advance(len));
    return std::string_view(reinterpret_cast<const char*>(data_ + start), pos_ - start);
  }

  Result<std::uint64_t, DecodeError> fixed(std::size_t width) {
    if (width > end_ - pos_) return err(error("buffer underflow"));
    std::uint64_t v = 0;
    // Assembles the bytes lowest first, whatever the host's byte order: 01 02 00 00 gives 513.
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }

  // A nested message runs over the whole buffer up to its declared end, so a
  // field that crosses that end shows up afterwards as an overrun.
  Status<DecodeError> nested(const MessageTable& t, void* record, std::uint32_t budget) {
    // The budget counts the levels still allowed. Starting from 100, a hundred nested messages
    // decode and the next one inside them fails.
    if (budget == 0) return err(error("recursion limit reached"));
    KORVANE_TRY(std::uint64_t len, varint());
    if (len > end_ - pos_) return err(error("buffer underflow"));
    std::size_t limit = pos_ + static_cast<std::size_t>(len);
    KORVANE_CHECK(message(t, record, limit, budget - 1));
    // With a declared length of 3 and an inner field that takes 5 bytes, the cursor ends 2 past
    // the limit and the message is refused.
    if (pos_ != limit) return err(error("delimited length exceeded"));
    return {};
  }

  Status<DecodeError> skip(std::uint32_t wire, std::uint32_t tag, std::uint32_t budget) {
    switch (static_cast<WireType>(wire)) {
      case WireType::Varint: {
        // The value is dropped, but a malformed varint still fails the decode.
        KORVANE_TRY(auto v, varint());
        (void)v;
        return {};
      }
      case WireType::SixtyFourBit: return advance(8);
      case WireType::ThirtyTwoBit: return advance(4);
      case WireType::LengthDelimited: {
        KORVANE_TRY(std::uint64_t len, varint());
        return advance(len);
      }
      // A group has no length, so its fields are skipped one by one until the end key with the
      // same number. Groups inside it use up the budget too, which bounds the recursion.
      case WireType::StartGroup:
        if (budget == 0) return err(error("recursion limit reached"));
        for (;;) {
          KORVANE_TRY(auto key, read_key());
          if (key.second == static_cast<std::uint32_t>(WireType::EndGroup)) {
            if (key.first != tag) return err(error("unexpected end group tag"));
            return {};
          }
          KORVANE_CHECK(skip(key.second, key.first, budget - 1));
        }
      // Just EndGroup is left here, as read_key lets no number above 5 through: an end key with no
      // group open.
      default: return err(error("unexpected end group tag"));
    }
  }

  // Checks the wire type before asking for a slot, so a mismatch neither adds an element nor makes
  // the field present. A single message that occurs twice is merged into the same value, while a
  // list gets a new element each time.
  Status<DecodeError> merge_field(const Field& f, void* record, std::uint32_t wire, std::uint32_t budget) {
    switch (f.kind) {
      case Kind::Message: {
        KORVANE_CHECK(expect(wire, WireType::LengthDelimited));
        // The entry is appended first and decoded in place, so a missing key or value keeps its
        // default. Duplicates can be dropped only after that, when the key is known: a=1, b=2, a=3
        // ends as a=3, b=2.
        if (f.label == Label::Map) {
          KORVANE_CHECK(nested(*f.message, f.storage.append(record), budget));
          // A key that comes again replaces the earlier value.
          f.storage.drop_repeated_key(record);
          return {};
        }
        // nested() makes this check too, but slot() runs before it and would already have added or
        // created the value.
        if (budget == 0) return err(error("recursion limit reached"));
        return nested(*f.message, slot(f, record), budget);
      }
      case Kind::String:
      case Kind::Bytes: {
        KORVANE_CHECK(expect(wire, WireType::LengthDelimited));
        KORVANE_TRY(std::string_view bytes, delimited());
        // Bytes fields skip this check and keep any content.
        if (f.kind == Kind::String && !is_utf8(bytes)) {
          return err(error("invalid string value: data is not UTF-8 encoded"));
        }
        static_cast<std::string*>(slot(f, record))->assign(bytes);
        return {};
      }
      default: break;
    }
    // Reads one number and stores it. The slot is taken after the read has succeeded, so truncated
    // input leaves no empty element behind.
    auto one = [&]() -> Status<DecodeError> {
      std::uint64_t v;
      // Goes by the field's own wire type, because in a packed run the key says LengthDelimited,
      // which tells nothing about the elements.
      switch (f.wire) {
        case WireType::SixtyFourBit: {
          KORVANE_TRY(v, fixed(8));
          break;
        }
        case WireType::ThirtyTwoBit: {
          KORVANE_TRY(v, fixed(4));
          break;
        }
        default: {
          KORVANE_TRY(v, varint());
          // Undoes zigzag: 3 gives 1 ^ all ones = -2, and 4 gives 2 ^ 0 = 2.
          if (zigzag(f.kind)) v = (v >> 1) ^ (~(v & 1) + 1);
        }
      }
      store_number(f.kind, v, slot(f, record));
      return {};
    };
    // A repeated number may come packed whatever the schema says, or not.
    if (f.label == Label::Repeated && wire == static_cast<std::uint32_t>(WireType::LengthDelimited)) {
      KORVANE_TRY(std::uint64_t len, varint());
      if (len > end_ - pos_) return err(error("buffer underflow"));
      std::size_t limit = pos_ + static_cast<std::size_t>(len);
      while (pos_ < limit) KORVANE_CHECK(one());
      // The run must end exactly between elements: a length of 6 over four-byte values reads two
      // of them, lands on 8 and is refused. A length of 0 adds nothing.
      if (pos_ != limit) return err(error("delimited length exceeded"));
      return {};
    }
    KORVANE_CHECK(expect(wire, f.wire));
    return one();
  }

  const std::uint8_t* data_;
  std::size_t pos_ = 0;
  // End of the whole buffer; the ends of nested messages are passed as limit arguments instead.
  std::size_t end_;
};

// ---- encoding ----

void put_key(std::uint32_t number, WireType wire, std::string& out) {
  // The inverse of read_key: number 2 with LengthDelimited gives 2 << 3 | 2 = 0x12.
  encode_varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint32_t>(wire), out);
}

void put_delimited(std::uint32_t number, std::string_view bytes, std::string& out) {
  put_key(number, WireType::LengthDelimited, out);
  encode_varint(bytes.size(), out);
  out.append(bytes);
}

// Packed runs pass with_key as false, since one key and length stand before the whole run.
void put_number(const Field& f, const void* value, std::string& out, bool with_key) {
  std::uint64_t bits = number_bits(f.kind, value);
  if (with_key) put_key(f.number, f.wire, out);
  switch (f.wire) {
    case WireType::SixtyFourBit:
    case WireType::ThirtyTwoBit: {
      std::size_t width = f.wire == WireType::SixtyFourBit ? 8 : 4;
      for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
      break;
    }
    default: encode_varint(bits, out);
  }
}

// Decides whether a field without presence may be left out. Comparing the payload with 0 works for
// the sint kinds too, as zigzag maps 0 to 0.
bool is_default(const Field& f, const void* value) {
  switch (f.kind) {
    case Kind::String:
    case Kind::Bytes: return static_cast<const std::string*>(value)->empty();
    case Kind::Double: return *static_cast<const double*>(value) == 0.0;
    case Kind::Float: return *static_cast<const float*>(value) == 0.0f;
    case Kind::Message: return false;
    default: return number_bits(f.kind, value) == 0;
  }
}

void encode_value(const Field& f, const void* value, std::string& out, std::string& scratch) {
  switch (f.kind) {
    case Kind::Message:
      // The length goes before the body, so the body is built aside first. scratch must not be the
      // same string as out; deeper levels use the scratch of their own encode_record call.
      scratch.clear();
      encode_record(*f.message, value, scratch);
      put_delimited(f.number, scratch, out);
      break;
    case Kind::String:
    case Kind::Bytes: put_delimited(f.number, *static_cast<const std::string*>(value), out); break;
    default: put_number(f, value, out, true);
  }
}

// ---- debug text ----

std::string pascal(std::string_view snake) {
  // Underscores vanish and start a new capital, and the other letters are lowered: job_id becomes
  // JobId, but fooBar becomes Foobar.
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? ascii::to_upper(c) : ascii::to_lower(c);
    up = false;
  }
  return out;
}

std::string enum_text(const EnumTable& e, std::int32_t number) {
  for (const auto& v : e.values) {
    if (v.number == number) return std::string(v.name);
  }
  // The decoder keeps numbers that the table does not list, so they are shown as plain digits.
  return fmt::format("{}", number);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Marks whole numbers as floating point: 1 becomes 1.0, while 2.5 and 1e+30 stay. NaN and
  // infinities returned earlier, or they would get the suffix as well.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string bytes_text(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Without the step through unsigned char, 0xFF would print as 4294967295 where char is signed.
    out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  return out + "]";
}

// Reads through v unchecked, so callers must deal with absent values first. Messages recurse
// through record_debug_text.
std::string value_text(const Field& f, const void* v) {
  switch (f.kind) {
    case Kind::Message: return record_debug_text(*f.message, v);
    case Kind::String: return quoted(*static_cast<const std::string*>(v));
    case Kind::Bytes: return bytes_text(*static_cast<const std::string*>(v));
    case Kind::Bool: return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::Enum: {
      std::int32_t x;
      std::memcpy(&x, v, sizeof x);
      return enum_text(*f.enumeration, x);
    }
    case Kind::Double: return float_text(*static_cast<const double*>(v));
    case Kind::Float: return float_text(*static_cast<const float*>(v));
    case Kind::Int32:
    case Kind::SInt32:
    case Kind::SFixed32: return fmt::format("{}", *static_cast<const std::int32_t*>(v));
    case Kind::Int64:
    case Kind::SInt64:
    case Kind::SFixed64: return fmt::format("{}", *static_cast<const std::int64_t*>(v));
    case Kind::UInt32:
    case Kind::Fixed32: return fmt::format("{}", *static_cast<const std::uint32_t*>(v));
    case Kind::UInt64:
    case Kind::Fixed64: return fmt::format("{}", *static_cast<const std::uint64_t*>(v));
  }
  return {};
}

std::string field_text(const Field& f, const void* record) {
  switch (f.label) {
    case Label::Map: {
      const MessageTable& entry = *f.message;
      std::string out = "{";
      for (std::size_t i = 0, n = f.storage.count(record); i < n; ++i) {
        const void* e = f.storage.at(record, i);
        if (i) out += ", ";
        // Relies on the entry's table listing the key first and the value second, giving text such
        // as {1: 2, 3: 4}.
        out += value_text(entry.fields[0], entry.fields[0].storage.get(e)) + ": " +
               value_text(entry.fields[1], entry.fields[1].storage.get(e));
      }
      return out + "}";
    }
    case Label::Repeated: {
      std::string out = "[";
      for (std::size_t i = 0, n = f.storage.count(record); i < n; ++i) {
        if (i) out += ", ";
        out += value_text(f, f.storage.at(record, i));
      }
      return out + "]";
    }
    case Label::Optional: {
      const void* v = f.storage.get(record);
      if (v == nullptr) return "None";
      return fmt::format("Some({})", value_text(f, v));
    }
    default: return value_text(f, f.storage.get(record));
  }
}

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // Pairs print in stored order, innermost first: an error in Job.id inside Reply.job reads
  // "Job.id: Reply.job: " and then the description.
  for (const auto& [message, field] : context) out += fmt::format("{}.{}: ", message, field);
  out += description;
  return out;
}

// The limit is the end of the buffer, which no read can cross, so the overrun check of nested() is
// not needed here. Fields are merged into out, which is not cleared first.
Status<DecodeError> decode_record(std::string_view bytes, const MessageTable& table, void* out, std::uint32_t budget) {
  Decoder decoder(bytes);
  return decoder.message(table, out, bytes.size(), budget);
}

// The final append runs even for 0, which takes one byte. 300 gives AC 02.
void encode_varint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void encode_record(const MessageTable& table, const void* record, std::string& out) {
  std::string scratch;
  for (std::uint16_t i : table.by_number) {
    const Field& f = table.fields[i];
    if (is_repeated(f)) {
      std::size_t n = f.storage.count(record);
      // An empty list writes nothing, not even a packed field of length 0.
      if (n == 0) continue;
      if (f.packed) {
        scratch.clear();
        // Elements go in without keys, so the run's length is known before its header: field 4
        // holding 1 and 300 becomes 22 03 01 AC 02.
        for (std::size_t k = 0; k < n; ++k) put_number(f, f.storage.at(record, k), scratch, false);
        put_delimited(f.number, scratch, out);
      } else {
        for (std::size_t k = 0; k < n; ++k) encode_value(f, f.storage.at(record, k), out, scratch);
      }
      continue;
    }
    const void* value = f.storage.get(record);
    // Null stands for an empty optional or a oneof member that is not held. An optional or held
    // member with value 0 is still written, so its presence survives decoding.
    if (value == nullptr) continue;
    // Values without presence, map entries' members among them, are left
    // out when they hold their default.
    if (f.label == Label::Implicit && is_default(f, value)) continue;
    encode_value(f, value, out, scratch);
  }
}

std::optional<std::string> record_oneof_debug_text(const MessageTable& table, const void* record,
                                                   std::string_view name) {
  for (const auto& oneof : table.oneofs) {
    if (oneof.name != name) continue;
    std::size_t held = oneof.held(record);
    if (held == 0) return std::nullopt;
    // held is the variant's index, where 0 means empty, so alternative 2 is members[1].
    const Field& f = table.fields[oneof.members[held - 1]];
    return fmt::format("{}({})", pascal(f.name), value_text(f, f.storage.get(record)));
  }
  // An unknown name gives the same result as a oneof that holds nothing.
  return std::nullopt;
}

std::string record_debug_text(const MessageTable& table, const void* record) {
  std::vector<std::string> parts;
  for (const Field& f : table.fields) {
    // Members are left to the loop over the oneofs, which shows just the one held; otherwise each
    // would be listed here too.
    if (f.label == Label::OneofMember) continue;
    parts.push_back(fmt::format("{}: {}", field_label(f.name), field_text(f, record)));
  }
  // Oneofs follow the plain fields, as the records declare them.
  for (const auto& oneof : table.oneofs) {
    auto held = record_oneof_debug_text(table, record, oneof.name);
    parts.push_back(fmt::format("{}: {}", field_label(oneof.name), held ? fmt::format("Some({})", *held) : "None"));
  }
  // A message with no fields prints as its bare name, without braces.
  if (parts.empty()) return std::string(table.name);
  std::string out = std::string(table.name) + " { ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + " }";
}

}  // namespace korvane::grpc
