// Reads a 1 MB page of tables into records, beside the JSON reader alone
// building its document tree from the same bytes, and prints the time ratio:
// what the typed reading costs over the parse. Not a test: run it by hand.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "api/envelope.h"
#include "api/wire.h"
#include "core/json/json.h"

namespace {

// Appends whole table objects until the array text reaches `target_bytes`, so the page ends past
// the target by up to one object plus the envelope around it. The values are constants or derive
// from `i`, so the same target gives the same bytes on every run.
std::string tables_page(std::size_t target_bytes) {
  std::string data = "[";
  for (int i = 0; data.size() < target_bytes; ++i) {
    if (i) data += ',';
    data +=
        fmt::format(R"({{"id":"67e55044-10b1-426f-9247-{:012x}","name":"table_{}","namespace":"sales","kind":"TABLE",)"
                    R"("records":{},"size":{},"last_updated_at":{},"fields":[)",
                    i, i, 1000 + i, 4096 * i, 1700000000000LL + i);
    // With `f` from 0 to 5, columns 1, 3 and 5 are required; columns 0 and 3 are `long` and the
    // other four `string`.
    for (int f = 0; f < 6; ++f) {
      if (f) data += ',';
      data += fmt::format(R"({{"id":{},"name":"column_{}","required":{},"type":"{}"}})", f + 1, f,
                          f % 2 ? "true" : "false", f % 3 ? "string" : "long");
    }
    data += fmt::format(
        R"(],"snapshots":3,"partitions":[{{"name":"day","transform":"day"}}],)"
        R"("metadata_location":"s3://bucket/warehouse/sales/table_{}/metadata/00003.metadata.json",)"
        R"("current_snapshot_id":{},"current_schema_id":0,"properties":{{"owner":"etl","format":"parquet"}}}})",
        i, 8000000000LL + i);
  }
  data += "]";
  return R"({"data":)" + data + R"(,"metadata":{"pagination_token":"next"}})";
}

template <class F>
double seconds_per_run(int runs, F&& f) {
  // A steady clock, since a change of the system time during the runs must not bend the average.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 50;
  const std::string body = tables_page(1 << 20);
  std::size_t tables = 0;
  double ours = seconds_per_run(runs, [&] {
    auto envelope = korvane::api::read_response_envelope(body);
    auto page =
        korvane::api::read_table_list(std::get<korvane::api::RawApiResponse::Data>(envelope->form).data.value());
    if (!page.ok()) std::abort();
    tables = page->size();
  });
  std::size_t members = 0;
  double reference = seconds_per_run(runs, [&] {
    auto doc = korvane::json::Document::parse(body);
    if (!doc.ok()) std::abort();
    members = (*doc)->root().first_child().next_sibling().size();  // "data"'s value
  });
  // Both readings must find the same number of tables, or the two times would not stand for the
  // same page.
  if (members != tables) std::abort();
  const double mb = static_cast<double>(body.size()) / (1 << 20);
  fmt::print("page: {:.2f} MiB, {} tables, {} runs\n", mb, tables, runs);
  fmt::print("envelope + records: {:8.3f} ms  ({:.0f} MiB/s)\n", ours * 1e3, mb / ours);
  fmt::print("document tree:      {:8.3f} ms  ({:.0f} MiB/s)\n", reference * 1e3, mb / reference);
  // The tree's time is the numerator: 6 ms for the tree and 4 ms for the records print 1.50, so a
  // figure above 1 means the typed reading is the faster one.
  fmt::print("ratio (tree / records): {:.2f}\n", reference / ours);
  return 0;
}
