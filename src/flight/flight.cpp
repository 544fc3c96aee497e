#include "flight/flight.h"

#include <arrow/flight/client.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/util/align_util.h>
#include <arrow/util/uri.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane::flight {

namespace af = arrow::flight;

namespace {

constexpr std::size_t kMaxOpenFetches = 2;

Err<Error> stream_error(const arrow::Status& status) { return err(Error{Error::Kind::Stream, status.ToString()}); }

// A batch read off the wire points into gRPC's receive buffers, which keep
// no alignment; Arrow's readers and the C data interface expect each value
// at a multiple of its width. Only the misaligned buffers are copied.
Item aligned(std::shared_ptr<arrow::RecordBatch> batch) {
  auto result =
      arrow::util::EnsureAlignment(std::move(batch), arrow::util::kValueAlignment, arrow::default_memory_pool());
  if (!result.ok()) return stream_error(result.status());
  return *std::move(result);
}

Err<Error> fetch_failed() { return err(Error{Error::Kind::Fetch, "failed to fetch query results"}); }

Result<af::Location, Error> parse_endpoint(const std::string& url) {
  auto invalid = [&] { return err(Error{Error::Kind::InvalidEndpoint, "invalid flight endpoint: " + url}); };
  auto uri = arrow::util::Uri::FromString(url);
  if (!uri.ok() || !uri->has_host() || uri->host().empty()) return invalid();
  bool tls = uri->scheme() == "https";
  std::string host = uri->host();
  // An IPv6 literal comes back without its brackets; the gRPC target needs them.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  int port = uri->port_text().empty() ? (tls ? 443 : 80) : uri->port();
  if (port <= 0 || port > 65535) return invalid();
  auto location = tls ? af::Location::ForGrpcTls(host, port) : af::Location::ForGrpcTcp(host, port);
  if (!location.ok()) return invalid();
  return *std::move(location);
}

// gRPC fails a call whose metadata holds any byte outside printable ASCII.
bool header_value_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// One DoGet, started ahead on its own thread so that the next endpoint's
// answer is on its way while the current one is read. The thread and the
// stream share this state; a stream dropped mid-way marks the fetch
// abandoned, and whichever side comes last cancels the call, so nobody waits
// for a DoGet whose reader is gone.
struct Fetch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  arrow::Result<std::unique_ptr<af::FlightStreamReader>> outcome = arrow::Status::UnknownError("pending");

  static std::shared_ptr<Fetch> start(std::shared_ptr<af::FlightClient> client, const af::FlightCallOptions& call,
                                      af::Ticket ticket) {
    auto fetch = std::make_shared<Fetch>();
    std::thread([fetch, client = std::move(client), call, ticket = std::move(ticket)] {
      auto outcome = client->DoGet(call, ticket);
      std::lock_guard lock(fetch->mu);
      if (fetch->abandoned && outcome.ok()) (*outcome)->Cancel();
      fetch->outcome = std::move(outcome);
      fetch->done = true;
      fetch->cv.notify_all();
    }).detach();
    return fetch;
  }

  arrow::Result<std::unique_ptr<af::FlightStreamReader>> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return std::move(outcome);
  }

  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (done && outcome.ok()) (*outcome)->Cancel();
  }
};

// The endpoints of every listed flight in listing order, each endpoint's
// batches in turn, at most two DoGet calls open: the one being read and the
// next one.
class FlightBatchStream final : public ResultSource {
 public:
  FlightBatchStream(std::shared_ptr<af::FlightClient> client, af::FlightCallOptions call,
                    std::unique_ptr<af::FlightListing> listing, std::unique_ptr<af::FlightInfo> first)
      : client_(std::move(client)), call_(std::move(call)), listing_(std::move(listing)), info_(std::move(first)) {}

  ~FlightBatchStream() override {
    if (current_) current_->Cancel();
    for (auto& fetch : in_flight_) fetch->abandon();
  }

  Item next() override {
    while (true) {
      if (current_) {
        auto chunk = current_->Next();
        if (!chunk.ok()) return stream_error(chunk.status());
        if (chunk->data) return aligned(std::move(chunk->data));
        // A message with application metadata only carries no rows.
        if (chunk->app_metadata) continue;
        current_.reset();
      }
      while (in_flight_.size() < kMaxOpenFetches) {
        auto ticket = next_ticket();
        if (!ticket.ok()) return err(std::move(ticket).error());
        if (!*ticket) break;
        in_flight_.push_back(Fetch::start(client_, call_, std::move(**ticket)));
      }
      if (in_flight_.empty()) {
        shutdown_server();
        return Batch{};
      }
      auto fetch = std::move(in_flight_.front());
      in_flight_.pop_front();
      auto reader = fetch->wait();
      if (!reader.ok()) return stream_error(reader.status());
      current_ = *std::move(reader);
    }
  }

 private:
  // The next endpoint that carries a ticket; none once the listing has run out.
  Result<std::optional<af::Ticket>, Error> next_ticket() {
    while (true) {
      if (info_) {
        const auto& endpoints = info_->endpoints();
        while (next_endpoint_ < endpoints.size()) {
          const auto& ticket = endpoints[next_endpoint_++].ticket;
          if (!ticket.ticket.empty()) return std::optional<af::Ticket>(ticket);
        }
        info_.reset();
      }
      if (!listing_) return std::optional<af::Ticket>();
      auto info = listing_->Next();
      if (!info.ok()) return stream_error(info.status());
      if (!*info) {
        listing_.reset();
        continue;
      }
      info_ = *std::move(info);
      next_endpoint_ = 0;
    }
  }

  // The runner keeps its server up until told that the result has been read;
  // a failure here leaves nothing for the reader to do, so it is dropped.
  void shutdown_server() {
    if (shut_down_) return;
    shut_down_ = true;
    auto results = client_->DoAction(call_, af::Action{"shutdown", arrow::Buffer::FromString("")});
    if (!results.ok()) return;
    while (true) {
      auto result = (*results)->Next();
      if (!result.ok() || !*result) return;
    }
  }

  std::shared_ptr<af::FlightClient> client_;
  af::FlightCallOptions call_;
  std::unique_ptr<af::FlightListing> listing_;
  std::unique_ptr<af::FlightInfo> info_;
  std::size_t next_endpoint_ = 0;
  std::deque<std::shared_ptr<Fetch>> in_flight_;
  std::unique_ptr<af::FlightStreamReader> current_;
  bool shut_down_ = false;
};

}  // namespace

ResultStream::ResultStream(std::unique_ptr<ResultSource> source, std::optional<std::uint64_t> max_rows)
    : source_(std::move(source)), remaining_(max_rows.value_or(std::numeric_limits<std::uint64_t>::max())) {}

Item ResultStream::next() {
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
  if (rows > remaining_) {
    batch = batch->Slice(0, static_cast<std::int64_t>(remaining_));
    rows = remaining_;
  }
  remaining_ -= rows;
  return batch;
}

std::string flight_endpoint_url(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  return "https://" + std::string(endpoint);
}

std::string list_criteria(std::optional<std::uint64_t> max_rows) {
  return "{\"max_rows\":" + (max_rows ? std::to_string(*max_rows) : std::string("null")) + "}";
}

Result<QueryResult, Error> fetch_query_results(const FetchOptions& options) {
  KORVANE_TRY(auto location, parse_endpoint(flight_endpoint_url(options.endpoint)));
  if (!header_value_allowed(options.token)) return fetch_failed();

  auto client_options = af::FlightClientOptions::Defaults();
  client_options.tls_root_certs = options.tls_roots;
  auto connected = af::FlightClient::Connect(location, client_options);
  if (!connected.ok()) return fetch_failed();
  std::shared_ptr<af::FlightClient> client = *std::move(connected);

  // The time-out travels as each call's gRPC deadline: the only way this
  // client stops a call that never answers. It bounds a DoGet up to its last
  // batch, not only up to its first answer.
  af::FlightCallOptions call;
  call.timeout = options.timeout;
  call.headers = {{"authorization", "Bearer " + options.token}};

  auto listing = client->ListFlights(call, af::Criteria{list_criteria(options.max_rows)});
  if (!listing.ok()) return fetch_failed();
  auto first = (*listing)->Next();
  if (!first.ok() || !*first) return fetch_failed();
  arrow::ipc::DictionaryMemo memo;
  auto schema = (*first)->GetSchema(&memo);
  if (!schema.ok()) return fetch_failed();

  auto source =
      std::make_unique<FlightBatchStream>(std::move(client), std::move(call), *std::move(listing), *std::move(first));
  return QueryResult{*std::move(schema), ResultStream(std::move(source), options.max_rows)};
}

Result<std::vector<Batch>, Error> collect_batches(ResultStream& stream) {
  std::vector<Batch> batches;
  while (true) {
    KORVANE_TRY(Batch batch, stream.next());
    if (!batch) return batches;
    batches.push_back(std::move(batch));
  }
}

}  // namespace korvane::flight
