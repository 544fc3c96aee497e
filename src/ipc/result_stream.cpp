/*
 * Cuts a source's batches to a row limit, one at a time through next() or all at once through
 * collect(). Both count down the same remaining_, and a null source_ marks the stream as over. The
 * default collect() of a source stops only on whole batches and may go past the rows asked for, so
 * the stream trims the last batch itself.
 */
#include "ipc/result_stream.h"

#include <arrow/record_batch.h>

#include <limits>
#include <utility>

namespace korvane::ipc {

ResultStream::ResultStream(std::unique_ptr<ResultSource> source, std::optional<std::uint64_t> max_rows)
    : source_(std::move(source)), remaining_(max_rows.value_or(std::numeric_limits<std::uint64_t>::max())) {}

ResultItem ResultStream::next() {
  if (!source_) return Batch{};
  if (remaining_ == 0) {
    source_.reset();
    return Batch{};
  }
  auto item = source_->next();
  if (!item.ok() || !*item) {
    source_.reset();
    return item;
  }
  Batch batch = *std::move(item);
  auto rows = static_cast<std::uint64_t>(batch->num_rows());
  // Only a batch larger than the rest is cut: with a limit of 5 and batches of 3 and 4 rows, the
  // second shrinks to 2.
  if (rows > remaining_) {
    batch = batch->Slice(0, static_cast<std::int64_t>(remaining_));
    rows = remaining_;
  }
  remaining_ -= rows;
  return batch;
}

Result<std::vector<Batch>, ResultError> ResultSource::collect(std::uint64_t rows) {
  std::vector<Batch> kept;
  std::uint64_t held = 0;
  while (held < rows) {
    KORVANE_TRY(Batch batch, next());
    if (!batch) break;
    held += static_cast<std::uint64_t>(batch->num_rows());
    kept.push_back(std::move(batch));
  }
  return kept;
}

Result<std::vector<Batch>, ResultError> ResultStream::collect() {
  if (!source_) return std::vector<Batch>{};
  // Taken out of the member first, so the stream is over even when the read below fails.
  auto source = std::move(source_);
  if (remaining_ == 0) return std::vector<Batch>{};
  KORVANE_TRY(auto batches, source->collect(remaining_));
  source.reset();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto rows = static_cast<std::uint64_t>(batches[i]->num_rows());
    if (rows >= remaining_) {
      if (rows > remaining_) batches[i] = batches[i]->Slice(0, static_cast<std::int64_t>(remaining_));
      remaining_ = 0;
      batches.resize(i + 1);
      break;
    }
    remaining_ -= rows;
  }
  return batches;
}

Result<std::vector<Batch>, ResultError> collect_batches(ResultStream& stream) { return stream.collect(); }

}  // namespace korvane::ipc
