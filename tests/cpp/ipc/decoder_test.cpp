#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <chrono>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime.h"
#include "ipc/decoder.h"
#include "ipc/flight_data.h"
#include "ipc/ipc_messages.h"

namespace korvane::ipc {
namespace {

using korvane::testing::body_of;
using korvane::testing::flight_data;
using korvane::testing::ipc_payloads;
using korvane::testing::patched;

// Bytes laid out at a chosen address remainder modulo 64, cut into pieces.
struct Laid {
  std::shared_ptr<arrow::Buffer> memory;
  std::vector<Piece> pieces;
  MessagePieces view() const { return {pieces, memory}; }
};

Laid lay_out(const std::string& bytes, std::size_t shift, std::vector<std::size_t> cuts = {}) {
  Laid out;
  out.memory = *arrow::AllocateBuffer(static_cast<std::int64_t>(bytes.size() + 64));
  auto* base = out.memory->mutable_data() + shift;
  std::memcpy(base, bytes.data(), bytes.size());
  std::size_t at = 0;
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    out.pieces.push_back(Piece{base + at, cut - at});
    at = cut;
  }
  return out;
}

std::shared_ptr<arrow::Schema> test_schema() {
  return arrow::schema({arrow::field("s", arrow::utf8()),
                        arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8())),
                        arrow::field("n", arrow::int64())});
}

std::shared_ptr<arrow::RecordBatch> test_batch(int first) {
  arrow::StringBuilder s;
  arrow::Int64Builder n;
  for (int i = 0; i < 4; ++i) {
    (void)s.Append("row-" + std::to_string(first + i));
    (void)n.Append(first + i);
  }
  arrow::Int8Builder indices;
  (void)indices.AppendValues({0, 1, 1, 0});
  arrow::StringBuilder words;
  (void)words.AppendValues({"red", "blue"});
  auto dictionary = *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                        *indices.Finish(), *words.Finish());
  return arrow::RecordBatch::Make(test_schema(), 4, {*s.Finish(), dictionary, *n.Finish()});
}

// Buffers of a test batch's body: s (validity, offsets, data), d (validity,
// indices), n (validity, values).
constexpr std::size_t kOffsets = 1, kStringData = 2, kIndices = 4;

void set_i32(std::uint8_t* at, int index, std::int32_t value) { std::memcpy(at + 4 * index, &value, 4); }

TEST(FlightDataFields, ByPositionInPlaceOrCopiedOnce) {
  const std::string header(40, 'h'), body(4096, 'b');
  const std::string message = flight_data(header, body, "meta");
  const std::size_t body_at = message.size() - body.size();
  struct Case {
    std::string name;
    std::size_t shift;
    std::vector<std::size_t> cuts;
    bool body_in_place;
  } cases[] = {
      {"one_piece_aligned_body", (64 - body_at % 64) % 64, {}, true},
      {"one_piece_misaligned_body", (64 - body_at % 64) % 64 + 3, {}, false},
      {"body_across_pieces", (64 - body_at % 64) % 64, {body_at + 100, body_at + 2000}, false},
      {"every_field_across_pieces", 0, {1, 2, 3, 10, 45, body_at + 1}, false},
  };
  for (const auto& c : cases) {
    Laid laid = lay_out(message, c.shift, c.cuts);
    auto fields = parse_flight_data(laid.view());
    ASSERT_TRUE(fields.ok()) << c.name << ": " << fields.error().message;
    EXPECT_EQ(fields->data_header->ToString(), header) << c.name;
    EXPECT_EQ(fields->app_metadata->ToString(), "meta") << c.name;
    EXPECT_EQ(fields->data_body->ToString(), body) << c.name;
    const auto* start = laid.memory->data();
    const bool inside = fields->data_body->data() >= start && fields->data_body->data() < start + laid.memory->size();
    EXPECT_EQ(inside, c.body_in_place) << c.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fields->data_body->data()) % 8, 0u) << c.name;
  }
}

TEST(FlightDataFields, MalformedMessagesSayWhat) {
  std::string descriptor_and_unknown;
  korvane::testing::put_bytes_field(1, "cmd", descriptor_and_unknown);
  descriptor_and_unknown += std::string("\x28\x05", 2);                    // field 5, varint
  descriptor_and_unknown += std::string("\x31", 1) + std::string(8, 'x');  // field 6, fixed64
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;  // none: parses
  } cases[] = {
      {"empty", "", "neither data_header nor app_metadata"},
      {"descriptor_only", descriptor_and_unknown, "neither data_header nor app_metadata"},
      {"unknown_fields_are_skipped", descriptor_and_unknown + flight_data("h", "b"), std::nullopt},
      {"metadata_only", flight_data("", "", "m"), std::nullopt},
      {"key_cut_short", "\xff\xff\xff", "a field key is cut short"},
      {"wire_type_7", std::string("\x3f\x01", 2), "not protobuf: wire type 7"},
      {"field_number_zero", std::string("\x02\x00", 2), "not protobuf: field number 0"},
      {"header_cut_short", flight_data("header", "").substr(0, 5), "data_header is cut short"},
      {"body_cut_short", flight_data("h", std::string(300, 'b')).substr(0, 200), "data_body is cut short"},
      {"body_length_cut_short", flight_data("h", "") + std::string("\xc2\x3e\x80", 3),
       "the length of data_body is cut short"},
      {"body_as_varint", flight_data("h", "") + std::string("\xc0\x3e\x01", 3), "data_body is not length-delimited"},
      {"text_not_protobuf", "hello, this is not protobuf", "not protobuf"},
  };
  for (const auto& c : cases) {
    Laid laid = lay_out(c.bytes, 0, c.bytes.size() > 4 ? std::vector<std::size_t>{3} : std::vector<std::size_t>{});
    auto fields = parse_flight_data(laid.view());
    if (!c.error) {
      EXPECT_TRUE(fields.ok()) << c.name << ": " << fields.error().message;
      continue;
    }
    ASSERT_FALSE(fields.ok()) << c.name;
    EXPECT_EQ(fields.error().message.rfind("malformed FlightData: ", 0), 0u) << fields.error().message;
    EXPECT_NE(fields.error().message.find(*c.error), std::string::npos) << c.name << ": " << fields.error().message;
  }
}

std::vector<std::string> stream_frames() {
  std::vector<std::string> frames;
  for (const auto& p : ipc_payloads(test_schema(), {test_batch(0), test_batch(4)})) frames.push_back(flight_data(p));
  return frames;
}

TEST(DecodeFlightData, BatchesWithDictionariesWhereverTheSlicesFall) {
  for (std::size_t cut_every : {0, 1, 7, 64}) {
    MessageDecoder decoder;
    std::vector<Batch> batches;
    for (const auto& frame : stream_frames()) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = cut_every; cut_every && at < frame.size(); at += cut_every) cuts.push_back(at);
      Laid laid = lay_out(frame, 5, cuts);
      auto item = decode_flight_data(decoder, laid.view());
      ASSERT_TRUE(item.ok()) << cut_every << ": " << item.error().message;
      if (*item) batches.push_back(*item);
    }
    ASSERT_EQ(batches.size(), 2u) << cut_every;
    EXPECT_TRUE(batches[0]->Equals(*test_batch(0))) << cut_every;
    EXPECT_TRUE(batches[1]->Equals(*test_batch(4))) << cut_every;
    EXPECT_TRUE(decoder.schema()->Equals(*test_schema()));
  }
}

struct HostileCase {
  std::string name;
  std::function<arrow::ipc::IpcPayload(const arrow::ipc::IpcPayload&)> change;  // of the second batch
  std::string error;
  // In an IPC stream the bytes after a short body are read as its rest:
  // the stream then ends inside a message instead.
  bool cut_in_stream = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kHostile[] = {
    {"offsets_past_the_data",
     [](const auto& p) { return patched(p, kOffsets, [](std::uint8_t* o) { set_i32(o, 4, 1 << 20); }); },
     "invalid record batch"},
    {"offsets_running_backwards",
     [](const auto& p) { return patched(p, kOffsets, [](std::uint8_t* o) { set_i32(o, 2, 1); }); },
     "invalid record batch"},
    {"invalid_utf8", [](const auto& p) { return patched(p, kStringData, [](std::uint8_t* d) { d[1] = 0xff; }); },
     "invalid record batch"},
    {"dictionary_index_out_of_range",
     [](const auto& p) { return patched(p, kIndices, [](std::uint8_t* i) { i[2] = 9; }); }, "invalid record batch"},
    {"negative_dictionary_index",
     [](const auto& p) { return patched(p, kIndices, [](std::uint8_t* i) { i[0] = 0x80; }); }, "invalid record batch"},
    {"body_shorter_than_its_buffers",
     [](const auto& p) {
       auto q = p;
       q.body_buffers.resize(2);
       return q;
     },
     "does not decode", true},
};

class HostileBatch : public ::testing::TestWithParam<HostileCase> {};

// The frames of the stream with its last batch changed.
std::vector<arrow::ipc::IpcPayload> hostile_payloads(const HostileCase& c) {
  auto payloads = ipc_payloads(test_schema(), {test_batch(0), test_batch(4)});
  payloads.back() = c.change(payloads.back());
  return payloads;
}

TEST_P(HostileBatch, FlightFramesGiveTheBatchesBeforeThenAnError) {
  const HostileCase& c = GetParam();
  MessageDecoder decoder;
  std::vector<Batch> good;
  std::optional<Error> failure;
  for (const auto& p : hostile_payloads(c)) {
    Laid laid = lay_out(flight_data(p), 0);
    auto item = decode_flight_data(decoder, laid.view());
    if (!item.ok()) {
      failure = item.error();
      break;
    }
    if (*item) good.push_back(*item);
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->message.find(c.error), std::string::npos) << failure->message;
  ASSERT_EQ(good.size(), 1u);
  EXPECT_TRUE(good[0]->Equals(*test_batch(0)));
}

// The payloads as an IPC stream: continuation marker, padded metadata
// length, metadata, body; then the end-of-stream marker. `ends` is where
// each message and the marker end, `batch_ends` where each record batch
// does, as the layout says, not as a decoder reads it.
struct Framed {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> batch_ends;
};

Framed framed(const std::vector<arrow::ipc::IpcPayload>& payloads) {
  Framed out;
  auto u32 = [&](std::uint32_t v) { out.bytes.append(reinterpret_cast<const char*>(&v), 4); };
  for (const auto& p : payloads) {
    std::string metadata = korvane::testing::to_string(p.metadata);
    metadata.append((8 - (metadata.size() + 8) % 8) % 8, '\0');
    u32(0xFFFFFFFFu);
    u32(static_cast<std::uint32_t>(metadata.size()));
    out.bytes += metadata;
    out.bytes += body_of(p);
    out.ends.push_back(out.bytes.size());
    if (p.type == arrow::ipc::MessageType::RECORD_BATCH) out.batch_ends.push_back(out.bytes.size());
  }
  u32(0xFFFFFFFFu);
  u32(0);
  out.ends.push_back(out.bytes.size());
  return out;
}

std::string stream_bytes(const std::vector<arrow::ipc::IpcPayload>& payloads) { return framed(payloads).bytes; }

TEST_P(HostileBatch, StreamBytesGiveTheBatchesBeforeThenAnError) {
  const HostileCase& c = GetParam();
  const std::string bytes = stream_bytes(hostile_payloads(c));
  StreamDecoder decoder;
  std::optional<Error> failure;
  for (std::size_t at = 0; at < bytes.size() && !failure; at += 100) {
    auto consumed = decoder.consume(arrow::Buffer::FromString(bytes.substr(at, 100)));
    if (!consumed.ok()) failure = consumed.error();
  }
  if (c.cut_in_stream) {
    EXPECT_FALSE(failure.has_value());
    EXPECT_FALSE(decoder.on_boundary());
  } else {
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->message.find(c.error), std::string::npos) << failure->message;
  }
  auto first = decoder.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->Equals(*test_batch(0)));
  EXPECT_FALSE(decoder.take().has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBatch, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeFlightData, MessagesOutOfPlaceAreErrors) {
  auto payloads = ipc_payloads(test_schema(), {test_batch(0)});
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::string error;
  } cases[] = {
      {"batch_before_the_schema", {flight_data(payloads.back())}, "does not begin with a schema"},
      {"header_not_a_message", {flight_data(std::string(24, '\x07'), "")}, "IPC message does not decode"},
      {"second_schema", {flight_data(payloads[0]), flight_data(payloads[0])}, "second schema"},
  };
  for (const auto& c : cases) {
    MessageDecoder decoder;
    std::optional<Error> failure;
    for (const auto& frame : c.frames) {
      Laid laid = lay_out(frame, 0);
      auto item = decode_flight_data(decoder, laid.view());
      if (!item.ok()) {
        failure = item.error();
        break;
      }
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_NE(failure->message.find(c.error), std::string::npos) << c.name << ": " << failure->message;
  }
}

TEST(StreamDecoder, KnowsWhetherTheBytesEndOnAMessage) {
  const std::string bytes = stream_bytes(ipc_payloads(test_schema(), {test_batch(0)}));
  struct Case {
    std::size_t length;
    bool boundary;
  } cases[] = {{0, true}, {3, false}, {bytes.size() - 8, true}, {bytes.size() - 9, false}, {bytes.size(), true}};
  for (const auto& c : cases) {
    StreamDecoder decoder;
    if (c.length) ASSERT_TRUE(decoder.consume(arrow::Buffer::FromString(bytes.substr(0, c.length))).ok());
    EXPECT_EQ(decoder.on_boundary(), c.boundary) << c.length;
  }
}

// Batches of `rows` rows whose dictionary changes from one to the next, so
// the stream carries a replacement dictionary before each.
std::vector<std::shared_ptr<arrow::RecordBatch>> wide_batches(int count, int rows) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (int b = 0; b < count; ++b) {
    arrow::StringBuilder s, words;
    arrow::Int64Builder n;
    arrow::Int8Builder indices;
    for (int i = 0; i < rows; ++i) {
      (void)s.Append("row-" + std::to_string(b * rows + i) + std::string(static_cast<std::size_t>(i % 90), 'x'));
      (void)n.Append(b * rows + i);
      (void)indices.Append(static_cast<std::int8_t>(i % 3));
    }
    (void)words.AppendValues({"red-" + std::to_string(b), "blue", "green"});
    auto dictionary = *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                          *indices.Finish(), *words.Finish());
    out.push_back(arrow::RecordBatch::Make(test_schema(), rows, {*s.Finish(), dictionary, *n.Finish()}));
  }
  return out;
}

// The chunk as its own heap block, so that a read of it after the decoder
// let it go is a read of freed memory to the address sanitizer. No PoolUse
// is held here: every block the body pool takes back goes back at once.
std::shared_ptr<arrow::Buffer> chunk_of(const std::string& bytes, std::size_t at, std::size_t n) {
  return arrow::Buffer::FromString(bytes.substr(at, n));
}

struct Chunking {
  const char* name;
  bool large;                      // the 8 MiB stream, else the small one
  std::vector<std::size_t> sizes;  // chunk sizes, repeated to the end
};

TEST(StreamDecoder, EveryChunkingGivesTheSameBatchesAndEndsOnItsBoundary) {
  const auto small_batches = wide_batches(3, 300);
  const auto large_batches = wide_batches(3, 60'000);
  const Framed small = framed(ipc_payloads(test_schema(), small_batches));
  const Framed large = framed(ipc_payloads(test_schema(), large_batches));
  ASSERT_GT(large.bytes.size(), std::size_t{8} << 20);
  const Chunking cases[] = {
      {"one_byte", false, {1}},
      {"three_bytes", false, {3}},
      {"uneven", false, {5, 1, 4093, 17, 2, 64}},
      {"datagram", true, {1400}},
      {"64_KiB", true, {64 << 10}},
      {"256_KiB", true, {256 << 10}},
      {"uneven_large", true, {1'000'003, 7, 300'000, 8, 4'000'000}},
      {"whole", true, {std::size_t{1} << 30}},
  };
  for (const auto& c : cases) {
    const Framed& stream = c.large ? large : small;
    const auto& expected = c.large ? large_batches : small_batches;
    std::vector<Batch> got;
    {
      StreamDecoder decoder;
      std::size_t at = 0;
      for (std::size_t i = 0; at < stream.bytes.size(); ++i) {
        const std::size_t n = std::min(c.sizes[i % c.sizes.size()], stream.bytes.size() - at);
        auto consumed = decoder.consume(chunk_of(stream.bytes, at, n));
        ASSERT_TRUE(consumed.ok()) << c.name << ": " << consumed.error().message;
        at += n;
        while (auto batch = decoder.take()) got.push_back(*batch);
      }
      EXPECT_TRUE(decoder.on_boundary()) << c.name;
    }
    // The decoder is gone; its batches still hold the chunks they point into.
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i]->Equals(*expected[i])) << c.name << " " << i;
  }
}

// A stream stopped at every byte: a boundary exactly where a message (or
// the end-of-stream marker) ends, and every batch whose message is whole.
TEST(StreamDecoder, EveryCutPositionKnowsItsBoundaryAndItsBatches) {
  const Framed stream = framed(ipc_payloads(test_schema(), {test_batch(0), test_batch(4), test_batch(8)}));
  for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
    StreamDecoder decoder;
    // In two chunks, the first ending at a byte of its own, so that a
    // message is carried across the chunks at every offset.
    const std::size_t half = cut / 2;
    if (half > 0) ASSERT_TRUE(decoder.consume(chunk_of(stream.bytes, 0, half)).ok()) << cut;
    if (cut > half) ASSERT_TRUE(decoder.consume(chunk_of(stream.bytes, half, cut - half)).ok()) << cut;
    const bool boundary = cut == 0 || std::find(stream.ends.begin(), stream.ends.end(), cut) != stream.ends.end();
    EXPECT_EQ(decoder.on_boundary(), boundary) << cut;
    const auto whole = static_cast<std::size_t>(
        std::count_if(stream.batch_ends.begin(), stream.batch_ends.end(), [&](std::size_t end) { return end <= cut; }));
    std::size_t taken = 0;
    while (auto batch = decoder.take()) {
      EXPECT_TRUE((*batch)->Equals(*test_batch(static_cast<int>(4 * taken)))) << cut;
      ++taken;
    }
    EXPECT_EQ(taken, whole) << cut;
  }
}

// Bytes after the end-of-stream marker are not read: the stream is still
// whole, not cut inside a message.
TEST(StreamDecoder, BytesAfterTheEndMarkerAreNotRead) {
  const Framed stream = framed(ipc_payloads(test_schema(), {test_batch(0)}));
  StreamDecoder decoder;
  ASSERT_TRUE(decoder.consume(arrow::Buffer::FromString(stream.bytes + std::string(13, '\x5a'))).ok());
  EXPECT_TRUE(decoder.on_boundary());
  EXPECT_TRUE(decoder.take().has_value());
  EXPECT_FALSE(decoder.take().has_value());
}

TEST(DecodeSchema, EncapsulatedOrAnError) {
  auto schema = decode_schema(korvane::testing::encapsulated_schema(*test_schema()));
  ASSERT_TRUE(schema.ok()) << schema.error().message;
  EXPECT_TRUE((*schema)->Equals(*test_schema()));
  for (std::string bad : {std::string(), std::string("not an IPC message"), std::string(16, '\xff')}) {
    auto failed = decode_schema(bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().message.rfind("schema does not decode", 0), 0u) << failed.error().message;
  }
}

// What each stream does with the pool on its own: no grace, so every idle
// block goes back when the last stream ends. The grace has its own test.
class BodyPool : public ::testing::Test {
 protected:
  void SetUp() override { grace_ = set_idle_grace(std::chrono::milliseconds(0)); }
  void TearDown() override {
    set_idle_grace(std::chrono::milliseconds(0));  // what a test left idle goes back
    set_idle_grace(grace_);
  }

 private:
  std::chrono::milliseconds grace_{};
};

struct PrepareCase {
  const char* name;
  bool in_use;            // a stream holds the pool
  std::int64_t prepared;  // the size readied first
  std::int64_t taken;     // the size of the body that follows
  bool from_system;       // the body's block is a fresh one
};

// The system allocator's count tells a readied block from a fresh one.
TEST_F(BodyPool, ReadiedBlockServesTheNextBodyOfItsSize) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const PrepareCase cases[] = {
      {"same_size", true, 3 * kMiB, 3 * kMiB, false},
      {"a_little_smaller_rounds_the_same", true, 3 * kMiB, 3 * kMiB - 1000, false},
      {"another_size_is_fresh", true, 3 * kMiB, 5 * kMiB, true},
      {"no_stream_keeps_nothing", false, 3 * kMiB, 3 * kMiB, true},
      {"small_bodies_are_not_readied", true, 4096, 4096, true},
  };
  for (const auto& c : cases) {
    std::optional<PoolUse> use;
    if (c.in_use) use.emplace();
    prepare_body(c.prepared);
    const auto before = body_pool()->total_bytes_allocated();
    auto body = allocate_body(c.taken);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(body_pool()->total_bytes_allocated() > before, c.from_system) << c.name;
    // The readied pages hold nothing of use, but they are writable.
    std::memset((*body)->mutable_data(), 1, static_cast<std::size_t>(c.taken));
  }
}

// Declared sizes up to the top of the range: refused before the pool
// rounds them (the sanitizer build reports any overflow), and a block that
// cannot grow keeps its bytes.
TEST_F(BodyPool, DeclaredSizesUpToTheTopOfTheRange) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::int64_t size;
    bool allocates;
  } cases[] = {
      {"below_the_large_bodies", kMiB - 1, true},
      {"first_large_body", kMiB, true},
      {"just_past_a_step", kMiB + 1, true},
      {"past_any_memory", (std::int64_t{1} << 46) + 1, false},
      {"rounds_to_the_last_step", kTop - kMiB + 1, false},
      {"rounding_would_pass_the_top", kTop - kMiB + 2, false},
      {"the_top", kTop, false},
  };
  constexpr std::int64_t kHeld = 2 * kMiB;
  for (bool in_use : {false, true}) {
    std::optional<PoolUse> use;
    if (in_use) use.emplace();
    for (const auto& c : cases) {
      std::uint8_t* block = nullptr;
      auto allocated = body_pool()->Allocate(c.size, 64, &block);
      EXPECT_EQ(allocated.ok(), c.allocates) << c.name << ": " << allocated.ToString();
      if (allocated.ok()) body_pool()->Free(block, c.size, 64);
      EXPECT_EQ(allocate_body(c.size).ok(), c.allocates) << c.name;
      prepare_body(c.size);

      std::uint8_t* held = nullptr;
      ASSERT_TRUE(body_pool()->Allocate(kHeld, 64, &held).ok());
      std::memset(held, 0x5a, static_cast<std::size_t>(kHeld));
      auto grown = body_pool()->Reallocate(kHeld, c.size, 64, &held);
      EXPECT_EQ(grown.ok(), c.allocates) << c.name << ": " << grown.ToString();
      const std::int64_t now = grown.ok() ? c.size : kHeld;
      const std::int64_t kept = std::min(now, kHeld);
      EXPECT_TRUE(std::all_of(held, held + kept, [](std::uint8_t b) { return b == 0x5a; })) << c.name;
      body_pool()->Free(held, now, 64);
    }
  }
}

// The system allocator's counts tell a kept block from a fresh one, and
// what the pool still holds once the last stream has ended.
TEST_F(BodyPool, KeepsOneIdleBlockOfEachSizeBoundedInAllUntilTheLastStreamEnds) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const struct {
    const char* name;
    std::vector<std::int64_t> freed;  // blocks given back, in order
    std::vector<std::int64_t> taken;  // then bodies of these sizes
    std::vector<bool> fresh;          // whether each comes from the system
  } cases[] = {
      {"one_size_twice_keeps_one", {8 * kMiB, 8 * kMiB}, {8 * kMiB, 8 * kMiB}, {false, true}},
      {"sizes_that_vary_each_keep_one",
       {2 * kMiB, 3 * kMiB, 5 * kMiB},
       {5 * kMiB, 3 * kMiB, 2 * kMiB},
       {false, false, false}},
      {"no_more_than_64_MiB_in_all",
       {40 * kMiB, 30 * kMiB, 20 * kMiB},
       {40 * kMiB, 30 * kMiB, 20 * kMiB},
       {false, true, false}},
      {"a_block_past_the_limit_is_not_kept", {65 * kMiB}, {65 * kMiB}, {true}},
  };
  for (const auto& c : cases) {
    const auto held_before = body_pool()->bytes_allocated();
    {
      PoolUse use;
      std::vector<std::shared_ptr<arrow::Buffer>> blocks;
      for (auto size : c.freed) blocks.push_back(*allocate_body(size));
      blocks.clear();
      for (std::size_t i = 0; i < c.taken.size(); ++i) {
        const auto before = body_pool()->total_bytes_allocated();
        blocks.push_back(*allocate_body(c.taken[i]));
        EXPECT_EQ(body_pool()->total_bytes_allocated() > before, c.fresh[i]) << c.name << " " << i;
      }
    }
    EXPECT_EQ(body_pool()->bytes_allocated(), held_before) << c.name << ": still held after the last stream";
  }
}

// With a grace, the blocks a result gives back after its stream ended
// serve the next stream, more of one size than a stream keeps and more
// than 64 MiB, but no more than the result held; a size that no body wants
// for the grace goes back, while one that bodies keep taking stays.
TEST_F(BodyPool, TheLastResultsBlocksServeTheNextStreamWithinTheGrace) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr milliseconds kGrace{150};
  const struct {
    const char* name;
    int held;                         // 8 MiB blocks the first result holds when its stream ends
    int later;                        // and blocks taken after, given back with them
    milliseconds dropped_after;       // its end to their release
    std::vector<std::int64_t> taken;  // the next stream's bodies
    milliseconds between;             // between them
    std::vector<bool> fresh;          // whether each comes from the system
  } cases[] = {
      {"all_of_the_last_result", 10, 0, milliseconds(0), std::vector<std::int64_t>(10, 8 * kMiB), milliseconds(0),
       std::vector<bool>(10, false)},
      {"no_more_than_it_held",
       2,
       1,
       milliseconds(0),
       {8 * kMiB, 8 * kMiB, 8 * kMiB},
       milliseconds(0),
       {false, false, true}},
      {"another_size_is_fresh", 2, 0, milliseconds(0), {5 * kMiB}, milliseconds(0), {true}},
      {"dropped_after_the_grace", 2, 0, kGrace + milliseconds(50), {8 * kMiB}, milliseconds(0), {true}},
      {"wanted_the_whole_time_stays", 30, 0, milliseconds(0), std::vector<std::int64_t>(30, 8 * kMiB), milliseconds(10),
       std::vector<bool>(30, false)},
  };
  set_idle_grace(kGrace);
  for (const auto& c : cases) {
    const auto held_before = body_pool()->bytes_allocated();
    std::vector<std::shared_ptr<arrow::Buffer>> result;
    {
      PoolUse use;
      for (int i = 0; i < c.held; ++i) result.push_back(*allocate_body(8 * kMiB));
    }
    for (int i = 0; i < c.later; ++i) result.push_back(*allocate_body(8 * kMiB));
    std::this_thread::sleep_for(c.dropped_after);
    result.clear();
    {
      PoolUse use;
      std::vector<std::shared_ptr<arrow::Buffer>> next;
      for (std::size_t i = 0; i < c.taken.size(); ++i) {
        std::this_thread::sleep_for(c.between);
        const auto before = body_pool()->total_bytes_allocated();
        next.push_back(*allocate_body(c.taken[i]));
        EXPECT_EQ(body_pool()->total_bytes_allocated() > before, c.fresh[i]) << c.name << " " << i;
      }
    }
    // Everything goes back once the grace has passed without a stream.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (body_pool()->bytes_allocated() != held_before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(body_pool()->bytes_allocated(), held_before) << c.name << ": still held after the grace";
  }
}

// A forked child has no runtime to give idle blocks back later: what its
// copy of a result gives back goes back at once, and the parent's pool is
// left as it was.
TEST_F(BodyPool, AForkedChildKeepsNothingOfTheGrace) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  set_idle_grace(std::chrono::seconds(10));
  (void)runtime::executor();  // records this process as the owner
  const auto held_before = body_pool()->bytes_allocated();
  std::vector<std::shared_ptr<arrow::Buffer>> result;
  {
    PoolUse use;
    for (int i = 0; i < 4; ++i) result.push_back(*allocate_body(8 * kMiB));
  }
  // One given back before the fork: the parent's sweep is set.
  result.pop_back();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    result.clear();
    ::_exit(body_pool()->bytes_allocated() == held_before + 8 * kMiB ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent keeps its own for its next stream.
  result.clear();
  const auto before = body_pool()->total_bytes_allocated();
  {
    PoolUse use;
    for (int i = 0; i < 4; ++i) result.push_back(*allocate_body(8 * kMiB));
  }
  EXPECT_EQ(body_pool()->total_bytes_allocated(), before);
  result.clear();
}

}  // namespace
}  // namespace korvane::ipc
