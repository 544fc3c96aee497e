// Test and benchmark helper, not installed:
//   korvane_query_writers_tool <csv|json|jsonl|parquet> <input Arrow IPC stream> <output> [serial]
// ("serial": formatted on this thread alone). Reads the input one batch at a time and hands each batch to the writer,
// as an export does; prints the seconds spent in the writer and the peak resident size in KiB (VmHWM: that of this
// program alone, not of whoever started it).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include "exports/result_file.h"

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using korvane::exports::ResultFileFormat;
  korvane::exports::WriterOptions options;
  bool in_memory = false, usage = argc < 4;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "serial") options.parallel = false;
    else if (option == "in-memory") in_memory = true;
    else usage = true;
  }
  if (usage)
    return fail("usage: korvane_query_writers_tool <csv|json|jsonl|parquet> <input> <output> [serial] [in-memory]");
  std::string name = argv[1];
  ResultFileFormat format;
  if (name == "csv") format = ResultFileFormat::csv;
  else if (name == "json") format = ResultFileFormat::json_array;
  else if (name == "jsonl") format = ResultFileFormat::json_lines;
  else if (name == "parquet") format = ResultFileFormat::parquet;
  else return fail("unknown format " + name);

  auto input = arrow::io::ReadableFile::Open(argv[2]);
  if (!input.ok()) return fail(input.status().ToString());
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(*input);
  if (!reader.ok()) return fail(reader.status().ToString());

  std::vector<std::shared_ptr<arrow::RecordBatch>> loaded;
  if (in_memory) {
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      if (auto s = (*reader)->ReadNext(&batch); !s.ok()) return fail(s.ToString());
      if (!batch) break;
      loaded.push_back(std::move(batch));
    }
  }
  std::size_t next_loaded = 0;

  std::chrono::steady_clock::duration spent{};
  auto start = std::chrono::steady_clock::now();
  auto writer = korvane::exports::open_result_file(argv[3], format, (*reader)->schema(), options);
  spent += std::chrono::steady_clock::now() - start;
  if (!writer.ok()) return fail(writer.error().text());
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (in_memory) {
      if (next_loaded < loaded.size()) batch = loaded[next_loaded++];
    } else if (auto s = (*reader)->ReadNext(&batch); !s.ok()) {
      return fail(s.ToString());
    }
    if (!batch) break;
    start = std::chrono::steady_clock::now();
    auto written = (*writer)->write(*batch);
    spent += std::chrono::steady_clock::now() - start;
    if (!written.ok()) return fail(written.error().text());
  }
  start = std::chrono::steady_clock::now();
  auto closed = (*writer)->close();
  spent += std::chrono::steady_clock::now() - start;
  if (!closed.ok()) return fail(closed.error().text());
  std::printf("%.6f %ld\n", std::chrono::duration<double>(spent).count(), peak_rss_kib());
  return 0;
}
