// Test helper, not installed: drives the vantrel client against the peers of
// tests/test_vantrel.py until the Python binding exists.
//   korvane_vantrel_tool fetch <node key hex> <output .arrows> [times] [take]
//     (take: drop the result stream after that many batches)
//   korvane_vantrel_tool attach <node key hex> [times]
//   korvane_vantrel_tool discover <service host> <service port>
//     asks a relay's discovery service from a fresh UDP socket; prints
//     "local <address> <port>" and then "seen <address> <port>" or "error"
// Each run uses one endpoint, so a second run can resume the first's TLS
// session. Log events go to stderr as "LEVEL target message k=v ...";
// results to stdout.
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/type.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "vantrel/path/discovery.h"
#include "vantrel/fetch_stream.h"

namespace {

using namespace korvane;
using namespace korvane::vantrel;

class StderrSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::cerr << log::level_name(r.level) << " " << r.target << " " << r.message;
    for (const auto& f : r.fields) std::cerr << " " << f.name << "=" << f.value;
    std::cerr << std::endl;
  }

 private:
  std::mutex mutex_;
};

class PrintSink : public client::LineSink {
 public:
  bool send(client::TaskOutputLine line) override {
    std::lock_guard lock(mutex_);
    std::cout << (line.stream == client::TaskOutputStream::Stdout ? "Stdout" : "Stderr") << " " << line.task_id << " "
              << line.line.size() << " " << line.line << std::endl;
    return true;
  }

 private:
  std::mutex mutex_;
};

std::optional<NodeKey> key_from_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < 64; i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return parse_node_key(bytes);
}

asio::awaitable<void> pause() {
  // close_done runs on its own; give it time to reach the node before exit.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> fetch(std::shared_ptr<Endpoint> endpoint, NodeKey key, std::string out, int take) {
  auto fetched = co_await client::fetch_stream(endpoint, with_default_relays(nullptr, PeerAddress{key, {}}));
  if (!fetched.ok()) {
    std::cout << "error " << fetched.error().text() << std::endl;
    std::cerr << "cause " << fetched.error().cause << std::endl;
    co_return 1;
  }
  std::cout << "schema " << fetched->schema->num_fields() << std::endl;
  auto file = arrow::io::FileOutputStream::Open(out);
  auto writer = arrow::ipc::MakeStreamWriter(*file, fetched->schema);
  int rc = 0;
  for (int taken = 0;; ++taken) {
    if (take >= 0 && taken == take) {
      std::cout << "dropped" << std::endl;
      break;
    }
    auto item = co_await fetched->stream.next();
    if (item.error) {
      std::cout << "error " << item.error->text() << std::endl;
      std::cerr << "cause " << item.error->cause << std::endl;
      rc = 1;
      break;
    }
    if (item.end()) {
      std::cout << "end" << std::endl;
      break;
    }
    std::cout << "batch " << item.batch->num_rows() << std::endl;
    (void)(*writer)->WriteRecordBatch(*item.batch);
  }
  (void)(*writer)->Close();
  co_return rc;
}

asio::awaitable<int> run(std::string mode, NodeKey key, std::string out, int times, int take) {
  auto slot = EndpointSlot::create();
  int rc = 0;
  for (int i = 0; i < times; ++i) {
    if (mode == "attach") {
      co_await client::task_output_transfer("task-" + std::to_string(i), key, slot, std::make_shared<PrintSink>());
    } else {
      auto endpoint = co_await slot->get();
      if (!endpoint.ok()) co_return 2;
      rc = co_await fetch(*endpoint, key, out, take);
    }
    co_await pause();
  }
  co_return rc;
}

asio::awaitable<int> discover(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(asio::ip::udp::v4(), host, port, asio::use_awaitable);
  asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const auto local = socket.local_endpoint();
  std::cout << "local " << local.address().to_string() << " " << local.port() << std::endl;
  auto seen = co_await discovery::discover(socket, found.begin()->endpoint(), std::chrono::seconds(2));
  if (!seen.ok()) {
    std::cout << "error " << seen.error() << std::endl;
    co_return 1;
  }
  std::cout << "seen " << seen->address().to_string() << " " << seen->port() << std::endl;
  co_return 0;
}

int run_main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "discover") return runtime::run_blocking(discover(argv[2], argv[3]));
  if (argc < 3) {
    std::cerr << "usage: korvane_vantrel_tool fetch|attach <key hex> [output] [times]\n";
    return 2;
  }
  log::install_sink(std::make_unique<StderrSink>());
  log::set_max_level(log::Level::Debug);
  const std::string mode = argv[1];
  auto key = key_from_hex(argv[2]);
  if (!key) {
    std::cout << "error invalid key" << std::endl;
    return 2;
  }
  std::string out;
  int next = 3;
  if (mode == "fetch") out = argc > next ? argv[next++] : "/dev/null";
  const int times = argc > next ? std::stoi(argv[next++]) : 1;
  const int take = argc > next ? std::stoi(argv[next]) : -1;
  return runtime::run_blocking(run(mode, *key, out, times, take));
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_main(argc, argv);
  // A connection may still be closing on the workers.
  runtime::stop_for_exit();
  return status;
}
