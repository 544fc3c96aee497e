// The full check of a received batch. Arrow's full validation decides what
// is valid and says what is not; its one costly part for results is the
// UTF-8 check of string columns, a call a value. A string column is
// confirmed here instead in one pass over its characters, with the very
// rules Arrow applies, and whatever is not confirmed goes to Arrow.
#include <arrow/array/data.h>
#include <arrow/array/validate.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/utf8.h>

#include <cstdint>
#include <cstring>

#include "ipc/decoder.h"

namespace korvane::ipc {
namespace {

bool all_ascii(const std::uint8_t* p, std::int64_t n) {
  // Four words a step, folded together: the compiler makes one vector OR.
  std::uint64_t any = 0;
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return (any & 0x8080808080808080ULL) == 0;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// A decoded buffer keeps the alignment its message had, which a peer chooses.
template <class Offset>
Offset offset_at(const std::uint8_t* offsets, std::int64_t i) {
  Offset value;
  std::memcpy(&value, offsets + i * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
  return value;
}

// True when Arrow's full validation of this string column, whose structure
// Arrow has already validated, passes: its null count is the bitmap's, its
// offsets start at 0 or later, never fall and stay within the characters,
// and every value that is not null is UTF-8. The values lie end to end, so
// they are all UTF-8 exactly when their whole run is and no value starts
// inside a character. Invalid bytes under a null, which Arrow allows, make
// this false, and Arrow decides.
template <class Offset>
bool confirm_string_column(const arrow::ArrayData& data) {
  // Nothing to gain on a column without slots, and Arrow reads its offsets
  // by rules of its own.
  if (data.length == 0) return arrow::internal::ValidateArrayFull(data).ok();
  if (data.null_count != arrow::kUnknownNullCount) {
    const std::int64_t nulls =
        data.buffers[0] ? data.length - arrow::internal::CountSetBits(data.buffers[0]->data(), data.offset, data.length)
                        : 0;
    if (nulls != data.null_count) return false;
  }
  const std::uint8_t* offsets = data.buffers[1]->data() + data.offset * static_cast<std::int64_t>(sizeof(Offset));
  const std::int64_t limit = data.buffers[2]->size();
  Offset previous = offset_at<Offset>(offsets, 0);
  bool bad = previous < 0;
  for (std::int64_t i = 1; i <= data.length; ++i) {
    const Offset current = offset_at<Offset>(offsets, i);
    bad |= current < previous;
    bad |= current > limit;
    previous = current;
  }
  if (bad) return false;
  const std::uint8_t* chars = data.buffers[2]->data();
  const std::int64_t begin = offset_at<Offset>(offsets, 0), end = offset_at<Offset>(offsets, data.length);
  if (all_ascii(chars + begin, end - begin)) return true;
  arrow::util::InitializeUTF8();
  if (!arrow::util::ValidateUTF8(chars + begin, end - begin)) return false;
  for (std::int64_t i = 1; i < data.length; ++i) {
    const std::int64_t at = offset_at<Offset>(offsets, i);
    if (at < end && is_continuation(chars[at])) return false;
  }
  return true;
}

bool confirm_column(const arrow::ArrayData& data) {
  switch (data.type->id()) {
    case arrow::Type::STRING: return confirm_string_column<std::int32_t>(data);
    case arrow::Type::LARGE_STRING: return confirm_string_column<std::int64_t>(data);
    default: return arrow::internal::ValidateArrayFull(data).ok();
  }
}

}  // namespace

Status<Error> validate(const arrow::RecordBatch& batch) {
  // The structure first, which makes every read of the confirmations safe.
  bool valid = batch.Validate().ok();
  for (int i = 0; valid && i < batch.num_columns(); ++i) valid = confirm_column(*batch.column_data(i));
  if (valid) return {};
  // Arrow's own verdict and words, the same as if it had checked it all.
  auto status = batch.ValidateFull();
  if (status.ok()) return {};
  return err(Error{"invalid record batch: " + status.message(), Error::Kind::InvalidBatch});
}

}  // namespace korvane::ipc
