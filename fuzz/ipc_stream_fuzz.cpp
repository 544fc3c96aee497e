// IPC stream bytes through the byte-stream decoder, cut into chunks. The
// first byte picks two chunk sizes that alternate; the rest is the stream.
// The same bytes in one chunk are the reference: however the stream is
// cut, the decoder gives the same batches, the same failure and the same
// answer on whether the bytes end on a message.
#include <arrow/buffer.h>
#include <arrow/record_batch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/decoder.h"
#include "read_batch.h"

namespace {

using namespace korvane::ipc;

constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 64, 100, 1400, 4096, 16384, 65536, 1, 9};

struct Decoded {
  std::vector<Batch> batches;
  bool failed = false;
  bool on_boundary = false;
};

// Each chunk is a heap block of its own that the decoder owns once given:
// a read of it after the decoder let it go is a read of freed memory.
Decoded decode(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t second) {
  Decoded out;
  StreamDecoder decoder;
  std::size_t at = 0;
  for (std::size_t i = 0; at < size && !out.failed; ++i) {
    const std::size_t n = std::min(i % 2 == 0 ? first : second, size - at);
    auto consumed =
        decoder.consume(arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(data + at), n)));
    at += n;
    if (!consumed.ok()) out.failed = true;
    while (auto batch = decoder.take()) out.batches.push_back(std::move(*batch));
  }
  out.on_boundary = decoder.on_boundary();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t first = kSizes[data[0] & 15], second = kSizes[data[0] >> 4];
  ++data;
  --size;
  const Decoded whole = decode(data, size, size + 1, size + 1);
  const Decoded cut = decode(data, size, first, second);
  if (whole.failed != cut.failed || whole.batches.size() != cut.batches.size()) std::abort();
  if (!whole.failed && whole.on_boundary != cut.on_boundary) std::abort();
  for (std::size_t i = 0; i < whole.batches.size(); ++i) {
    if (!whole.batches[i]->Equals(*cut.batches[i], false, arrow::EqualOptions::Defaults().nans_equal(true)))
      std::abort();
    read_batch(*cut.batches[i]);
  }
  return 0;
}
