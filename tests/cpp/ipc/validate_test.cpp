/*
 * Checks that validate() agrees with Arrow's ValidateFull() on record batches, both in the verdict
 * and in the message. A Column describes one string column by its raw parts, batch_of turns it
 * into Arrow buffers without checking them, and expect_as_arrow runs both validators on the
 * result. The columns come first from a table of named cases, then from a seeded random sweep. A
 * last test does the same with a dictionary column.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc/decoder.h"

namespace korvane::ipc {
namespace {

// A string column laid out by hand, as a peer may send it.
struct Column {
  // Held at 64 bits for both string types and narrowed in offsets_buffer. Slot i covers the bytes
  // from offsets[i] up to offsets[i + 1].
  std::vector<std::int64_t> offsets;  // length + 1 of them
  std::string chars;
  std::vector<bool> valid;       // empty: no bitmap
  std::int64_t null_count = -1;  // -1: the bitmap's own count
  std::int64_t slice = 0;        // the array starts this many slots in
  bool odd_address = false;      // offsets at an address no offset type is aligned to
};

template <class Offset>
std::shared_ptr<arrow::Buffer> offsets_buffer(const std::vector<std::int64_t>& offsets, bool odd_address) {
  const std::int64_t shift = odd_address ? 1 : 0;
  std::shared_ptr<arrow::Buffer> buffer =
      *arrow::AllocateBuffer(static_cast<std::int64_t>(offsets.size() * sizeof(Offset)) + shift);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto value = static_cast<Offset>(offsets[i]);
    // Copied bytewise because with a shift of 1 the destination is not aligned for Offset, and a
    // store through an Offset pointer would be undefined.
    std::memcpy(buffer->mutable_data() + shift + i * sizeof(Offset), &value, sizeof(Offset));
  }
  // Cuts off the padding byte, so the first offset is still at byte 0 of the buffer while its
  // address is odd.
  return arrow::SliceBuffer(buffer, shift);
}

std::shared_ptr<arrow::RecordBatch> batch_of(const Column& c, bool large) {
  // There is one slot fewer than offsets, so the list needs at least one entry: {0} gives an empty
  // column, while an empty list would give -1.
  const auto slots = static_cast<std::int64_t>(c.offsets.size()) - 1;
  std::shared_ptr<arrow::Buffer> bitmap;
  std::int64_t nulls = 0;
  if (!c.valid.empty()) {
    bitmap = *arrow::AllocateBitmap(slots);
    for (std::int64_t i = 0; i < slots; ++i) {
      arrow::bit_util::SetBitTo(bitmap->mutable_data(), i, c.valid[i]);
      // Nulls ahead of the slice are left out, since the array's null count covers only its own
      // slots.
      if (i >= c.slice && !c.valid[i]) ++nulls;
    }
  }
  auto type = large ? arrow::large_utf8() : arrow::utf8();
  auto offsets = large ? offsets_buffer<std::int64_t>(c.offsets, c.odd_address)
                       : offsets_buffer<std::int32_t>(c.offsets, c.odd_address);
  // The buffers keep all slots and only the window moves: offsets {0, 1, 2, 3} with slice 1 give 3
  // slots, a length of 2 and an array offset of 1.
  const std::int64_t length = slots - c.slice;
  auto data = arrow::ArrayData::Make(type, length, {bitmap, offsets, arrow::Buffer::FromString(c.chars)},
                                     c.null_count >= 0 ? c.null_count : nulls, c.slice);
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64()), arrow::field("s", type)}), length,
                                  {*arrow::MakeArrayOfNull(arrow::int64(), length), arrow::MakeArray(data)});
}

// Our verdict and words must be Arrow's full validation's.
void expect_as_arrow(const arrow::RecordBatch& batch) {
  const auto arrow_verdict = batch.ValidateFull();
  const auto ours = validate(batch);
  // A failed ASSERT leaves only this helper, so a caller that must stop as well has to look for
  // the failure itself.
  ASSERT_EQ(ours.ok(), arrow_verdict.ok()) << arrow_verdict.ToString();
  if (!ours.ok()) {
    EXPECT_EQ(ours.error().message, "invalid record batch: " + arrow_verdict.message());
    EXPECT_EQ(ours.error().kind, Error::Kind::InvalidBatch);
  }
}

struct Case {
  const char* name;
  Column column;
  bool valid;
};

// Bad bytes before a letter are written in octal, which ends after three digits; "\xFFcd" would
// take c and d as more hex digits. Verdicts are per value, not per buffer: offsets {0, 1, 2} over
// C3 A9 cut a well-formed character into two broken halves, so the column is invalid.
const Case kCases[] = {
    {"ascii", {{0, 3, 3, 8}, "abcdefgh", {}}, true},
    {"two_three_and_four_byte_characters",
     {{0, 2, 8, 12}, "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80", {}},
     true},
    {"an_invalid_byte_in_a_value", {{0, 2, 3, 5}, "ab\377cd", {}}, false},
    {"an_invalid_byte_under_a_null", {{0, 2, 3, 5}, "ab\377cd", {true, false, true}}, true},
    {"an_invalid_byte_under_a_valid_slot_beside_nulls", {{0, 2, 3, 5}, "ab\377cd", {false, true, false}}, false},
    {"a_value_starting_inside_a_character", {{0, 1, 2}, "\xC3\xA9", {}}, false},
    {"a_character_cut_at_the_end", {{0, 2, 3}, "ab\xC3", {}}, false},
    {"an_encoded_surrogate", {{0, 3}, "\xED\xA0\x80", {}}, false},
    {"an_overlong_encoding", {{0, 2}, "\xC0\xAF", {}}, false},
    {"offsets_that_fall", {{0, 4, 2, 6}, "abcdef", {}}, false},
    {"an_offset_past_the_characters", {{0, 9, 6}, "abcdef", {}}, false},
    {"a_negative_first_offset", {{-1, 2, 6}, "abcdef", {}}, false},
    {"a_null_count_not_the_bitmaps", {{0, 1, 2, 3}, "abc", {true, false, true}, 2}, false},
    {"a_null_count_without_a_bitmap", {{0, 1, 2, 3}, "abc", {}, 1}, false},
    {"a_slice_past_an_invalid_value", {{0, 1, 2, 3}, "\377bc", {}, -1, 1}, true},
    {"a_slice_over_an_invalid_value", {{0, 1, 2, 3}, "a\377c", {}, -1, 1}, false},
    {"no_slots", {{0}, "", {}}, true},
    {"offsets_at_an_odd_address", {{0, 2, 5}, "ab\xC3\xA9z", {}, -1, 0, true}, true},
    {"offsets_at_an_odd_address_that_fall", {{0, 3, 2, 5}, "abcde", {}, -1, 0, true}, false},
    {"empty_values_at_the_ends_of_multibyte_runs", {{0, 0, 2, 2, 5, 5}, "\xC3\xA9\xE6\x97\xA5", {}}, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace;
// failures then show the name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StringColumn : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(StringColumn, TheVerdictAndWordsAreArrowsFullValidation) {
  const auto& [c, large] = GetParam();
  auto batch = batch_of(c.column, large);
  // Pins Arrow's own verdict too, so a case that stops showing what its name says fails even when
  // both validators agree.
  EXPECT_EQ(batch->ValidateFull().ok(), c.valid) << "the case's own expectation";
  expect_as_arrow(*batch);
}

// Runs each case with 32-bit and 64-bit offsets, as "ascii" and "ascii_large". Case names must be
// unique and use only letters, digits and underscores to be valid test names.
INSTANTIATE_TEST_SUITE_P(Table, StringColumn, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_large" : "");
                         });

// Columns of random bytes drawn from the pieces of UTF-8 (ASCII, lead and
// continuation bytes, bytes never in UTF-8), cut by random offsets that
// mostly rise, under random nulls and null counts.
TEST(StringColumn, RandomColumnsGetArrowsVerdict) {
  const std::uint8_t alphabet[] = {'a',  'z',  0x80, 0xA9, 0xBF, 0xC3, 0xC0, 0xE6,
                                   0x97, 0xED, 0xA0, 0xF0, 0x9F, 0xF5, 0xFF};
  // The fixed seed makes each round repeatable. Adding, removing or reordering a draw changes the
  // columns that follow.
  std::mt19937 random(20261217);
  int valid = 0, invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    Column c;
    const int chars = static_cast<int>(random() % 24);
    for (int i = 0; i < chars; ++i) c.chars.push_back(static_cast<char>(alphabet[random() % sizeof alphabet]));
    const int slots = static_cast<int>(random() % 7);
    c.offsets.push_back(random() % 8 == 0 ? static_cast<std::int64_t>(random() % 3) : 0);
    for (int i = 0; i < slots; ++i) {
      std::int64_t next = c.offsets.back() + static_cast<std::int64_t>(random() % 6);
      if (random() % 16 == 0) next -= 3;
      // Offsets are capped at the end of the characters, or now and then 2 past it. With 5
      // characters, a previous offset of 4 and a step of 3, the 7 becomes 5, but stays 7 under the
      // looser cap.
      c.offsets.push_back(std::min<std::int64_t>(next, chars + (random() % 16 == 0 ? 2 : 0)));
    }
    if (random() % 2 == 0) {
      for (int i = 0; i < slots; ++i) c.valid.push_back(random() % 3 != 0);
    }
    if (random() % 16 == 0) c.null_count = random() % 3;
    // Needs a slot to skip, otherwise the length would come out as -1.
    if (slots > 0 && random() % 8 == 0) c.slice = 1;
    c.odd_address = random() % 4 == 0;
    auto batch = batch_of(c, random() % 2 == 0);
    // Ill-formed beyond what a column's own checks cover is not this table's.
    if (!batch->Validate().ok()) continue;
    (batch->ValidateFull().ok() ? valid : invalid) += 1;
    expect_as_arrow(*batch);
    // Stops at the first disagreement and prints the column's layout; the round number and the
    // fixed seed are enough to rebuild its bytes.
    if (::testing::Test::HasFailure()) {
      std::string offsets;
      for (auto o : c.offsets) offsets += std::to_string(o) + ",";
      ADD_FAILURE() << "at round " << round << ": offsets " << offsets << " slice " << c.slice << " chars "
                    << c.chars.size() << " nulls " << c.null_count << " bitmap " << c.valid.size();
      return;
    }
  }
  // Both verdicts came often enough for the sweep to mean something.
  EXPECT_GT(valid, 2000);
  EXPECT_GT(invalid, 2000);
}

// Columns of every other type still get Arrow's full validation.
TEST(OtherColumns, ArrowDecides) {
  // Index 5 points past the two words, a fault that shows only when the index values are read.
  arrow::Int8Builder index_builder;
  (void)index_builder.AppendValues({0, 1, 5});
  arrow::StringBuilder word_builder;
  (void)word_builder.AppendValues({"red", "blue"});
  auto indices = *index_builder.Finish();
  auto words = *word_builder.Finish();
  auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  // The constructor takes the indices unchecked, whereas DictionaryArray::FromArrays would refuse
  // them.
  auto dictionary = std::make_shared<arrow::DictionaryArray>(type, indices, words);
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("d", type)}), 3, {dictionary});
  ASSERT_FALSE(batch->ValidateFull().ok());
  expect_as_arrow(*batch);
}

}  // namespace
}  // namespace korvane::ipc
