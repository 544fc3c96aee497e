// The decoder's micro-benchmark: FlightData frames of 64k-row batches
// (int64, float64, string, timestamp), cut into 16 KiB pieces as gRPC
// hands them over, decoded and validated; then the validation alone over
// the same decoded batches. Prints the medians of several rounds and
// validation's share of the whole.
//
//     ipc_decode_bench [rows] [rounds]
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ipc/decoder.h"
#include "ipc/flight_data.h"
#include "ipc/ipc_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ki = korvane::ipc;

std::shared_ptr<arrow::RecordBatch> make_batch(std::int64_t first, std::int64_t rows) {
  arrow::Int64Builder ids;
  arrow::DoubleBuilder values;
  arrow::StringBuilder names;
  arrow::TimestampBuilder at(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  for (std::int64_t i = first; i < first + rows; ++i) {
    (void)ids.Append(i);
    (void)values.Append(static_cast<double>(i) * 0.5);
    (void)names.Append("name-" + std::to_string(i));
    (void)at.Append(i * 1'000'000);
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("value", arrow::float64()),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO))});
  return arrow::RecordBatch::Make(schema, rows, {*ids.Finish(), *values.Finish(), *names.Finish(), *at.Finish()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  constexpr std::int64_t kBatchRows = 65536;
  constexpr std::size_t kPiece = 16384;

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::int64_t first = 0; first < rows; first += kBatchRows)
    batches.push_back(make_batch(first, std::min(kBatchRows, rows - first)));
  std::vector<std::shared_ptr<arrow::Buffer>> frames;
  for (const auto& p : korvane::testing::ipc_payloads(batches[0]->schema(), batches))
    frames.push_back(arrow::Buffer::FromString(korvane::testing::flight_data(p)));

  std::int64_t frame_bytes = 0;
  for (const auto& f : frames) frame_bytes += f->size();

  ki::PoolUse use;
  std::vector<double> whole, validation;
  for (int round = 0; round < rounds; ++round) {
    std::vector<ki::Batch> decoded;
    ki::MessageDecoder decoder;
    const auto start = Clock::now();
    for (const auto& frame : frames) {
      std::vector<ki::Piece> pieces;
      for (std::int64_t at = 0; at < frame->size(); at += kPiece)
        pieces.push_back(
            {frame->data() + at, std::min<std::size_t>(kPiece, static_cast<std::size_t>(frame->size() - at))});
      auto item = ki::decode_flight_data(decoder, {pieces, frame});
      if (!item.ok()) {
        std::fprintf(stderr, "decode failed: %s\n", item.error().message.c_str());
        return 1;
      }
      if (*item) decoded.push_back(*std::move(item));
    }
    const auto decoded_at = Clock::now();
    for (const auto& b : decoded) (void)ki::validate(*b);
    const auto validated_at = Clock::now();
    whole.push_back(std::chrono::duration<double>(decoded_at - start).count());
    validation.push_back(std::chrono::duration<double>(validated_at - decoded_at).count());
  }
  const double w = median(whole), v = median(validation);
  std::printf("%lld rows in %zu batches of %lld rows, %d rounds, medians\n", static_cast<long long>(rows),
              batches.size(), static_cast<long long>(kBatchRows), rounds);
  std::printf("decode with validation  %8.3f s  %7.0f MB/s of frames\n", w, static_cast<double>(frame_bytes) / w / 1e6);
  std::printf("validation alone        %8.3f s\n", v);
  std::printf("validation's share      %8.1f %%\n", 100.0 * v / w);
  return 0;
}
