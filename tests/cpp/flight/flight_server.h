// An Arrow Flight server on loopback whose listing and endpoints follow a
// script, recording what every call sent: headers, criteria, tickets, actions.
#pragma once

#include <arrow/api.h>
#include <arrow/flight/server.h>
#include <arrow/flight/server_middleware.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::flight::testing {

namespace af = arrow::flight;

struct EndpointScript {
  std::string ticket;                        // empty: the endpoint carries no ticket
  std::vector<int> batch_rows;               // one batch per entry, with that many rows
  std::chrono::milliseconds delay{0};        // before the answer begins
  std::chrono::milliseconds batch_delay{0};  // before every batch
  bool fail_call = false;                    // DoGet answers with an error
  bool fail_after_batches = false;           // the stream breaks after its batches
  bool silent = false;                       // DoGet never answers
};

struct ServerScript {
  std::vector<std::vector<EndpointScript>> flights;  // one FlightInfo per entry
  bool fail_listing = false;
  bool silent_listing = false;
  bool bad_schema = false;  // the first FlightInfo's schema bytes do not decode
  bool fail_shutdown = false;
};

struct RecordedCall {
  std::string method;  // "ListFlights", "DoGet", "DoAction"
  std::multimap<std::string, std::string> headers;
};

inline std::shared_ptr<arrow::Schema> result_schema() {
  return arrow::schema({arrow::field("ticket", arrow::utf8()), arrow::field("row", arrow::int64())});
}

// Rows are numbered per endpoint, so a delivered batch tells where it came from.
inline std::shared_ptr<arrow::RecordBatch> make_batch(const std::string& ticket, int first_row, int rows) {
  arrow::StringBuilder tickets;
  arrow::Int64Builder numbers;
  for (int i = 0; i < rows; ++i) {
    (void)tickets.Append(ticket);
    (void)numbers.Append(first_row + i);
  }
  return arrow::RecordBatch::Make(result_schema(), rows, {*tickets.Finish(), *numbers.Finish()});
}

class ScriptedServer final : public af::FlightServerBase {
 public:
  // tls: a certificate and key in PEM; none serves plain HTTP/2.
  ScriptedServer(ServerScript script, std::optional<af::CertKeyPair> tls = std::nullopt,
                 const std::string& host = "127.0.0.1")
      : script_(std::move(script)) {
    auto location = tls ? af::Location::ForGrpcTls(host, 0) : af::Location::ForGrpcTcp(host, 0);
    af::FlightServerOptions options(*location);
    if (tls) options.tls_certificates.push_back(*tls);
    options.middleware.emplace_back("recorder", std::make_shared<Recorder>(this));
    auto status = Init(options);
    if (!status.ok()) throw std::runtime_error(status.ToString());
  }

  ~ScriptedServer() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    (void)Shutdown();
    (void)Wait();
  }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> criteria() const {
    std::lock_guard lock(mu_);
    return criteria_;
  }
  std::vector<std::string> tickets() const {
    std::lock_guard lock(mu_);
    return tickets_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  int most_open_streams() const {
    std::lock_guard lock(mu_);
    return most_open_;
  }

  arrow::Status ListFlights(const af::ServerCallContext&, const af::Criteria* criteria,
                            std::unique_ptr<af::FlightListing>* listings) override {
    {
      std::lock_guard lock(mu_);
      criteria_.push_back(criteria->expression);
    }
    if (script_.silent_listing) wait_for_release();
    if (script_.fail_listing) return arrow::Status::IOError("listing refused");
    std::vector<af::FlightInfo> infos;
    for (const auto& flight : script_.flights) {
      af::FlightInfo::Data data;
      data.descriptor = af::FlightDescriptor::Command("q");
      data.total_records = -1;
      data.total_bytes = -1;
      for (const auto& endpoint : flight) {
        af::FlightEndpoint listed;
        listed.ticket.ticket = endpoint.ticket;
        data.endpoints.push_back(std::move(listed));
      }
      if (script_.bad_schema && infos.empty()) {
        data.schema = "not an IPC message";
      } else {
        auto serialized = af::FlightInfo::Make(*result_schema(), data.descriptor, data.endpoints, -1, -1);
        if (!serialized.ok()) return serialized.status();
        data.schema = serialized->serialized_schema();
      }
      infos.emplace_back(std::move(data));
    }
    *listings = std::make_unique<af::SimpleFlightListing>(std::move(infos));
    return arrow::Status::OK();
  }

  arrow::Status DoGet(const af::ServerCallContext&, const af::Ticket& request,
                      std::unique_ptr<af::FlightDataStream>* stream) override {
    const EndpointScript* endpoint = find(request.ticket);
    {
      std::lock_guard lock(mu_);
      tickets_.push_back(request.ticket);
      most_open_ = std::max(most_open_, ++open_);
    }
    auto reader = std::make_shared<ScriptedReader>(this, endpoint);
    if (!endpoint) return arrow::Status::KeyError("no endpoint ", request.ticket);
    if (endpoint->silent) wait_for_release();
    std::this_thread::sleep_for(endpoint->delay);
    if (endpoint->fail_call) return arrow::Status::IOError("endpoint ", request.ticket, " refused");
    *stream = std::make_unique<af::RecordBatchStream>(reader);
    return arrow::Status::OK();
  }

  arrow::Status DoAction(const af::ServerCallContext&, const af::Action& action,
                         std::unique_ptr<af::ResultStream>* result) override {
    {
      std::lock_guard lock(mu_);
      actions_.push_back(action.type + (action.body && action.body->size() ? ":" + action.body->ToString() : ""));
    }
    if (script_.fail_shutdown) return arrow::Status::IOError("shutdown refused");
    std::vector<af::Result> results;
    results.push_back(af::Result{arrow::Buffer::FromString("bye")});
    *result = std::make_unique<af::SimpleResultStream>(std::move(results));
    return arrow::Status::OK();
  }

 private:
  // Counts as an open stream from DoGet until the server lets go of it.
  class ScriptedReader final : public arrow::RecordBatchReader {
   public:
    ScriptedReader(ScriptedServer* server, const EndpointScript* endpoint) : server_(server), endpoint_(endpoint) {}
    ~ScriptedReader() override { close(); }
    std::shared_ptr<arrow::Schema> schema() const override { return result_schema(); }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
      if (next_ == endpoint_->batch_rows.size()) {
        *batch = nullptr;
        close();
        if (endpoint_->fail_after_batches) return arrow::Status::IOError("endpoint ", endpoint_->ticket, " broke");
        return arrow::Status::OK();
      }
      std::this_thread::sleep_for(endpoint_->batch_delay);
      int rows = endpoint_->batch_rows[next_++];
      *batch = make_batch(endpoint_->ticket, first_row_, rows);
      first_row_ += rows;
      return arrow::Status::OK();
    }

   private:
    // Closed once its last batch is out, before the client can see the end,
    // so a client that opens the next DoGet on the end never finds it open.
    void close() {
      std::lock_guard lock(server_->mu_);
      if (!closed_) --server_->open_;
      closed_ = true;
    }

    ScriptedServer* server_;
    const EndpointScript* endpoint_;
    bool closed_ = false;
    std::size_t next_ = 0;
    int first_row_ = 0;
  };

  class Recorder final : public af::ServerMiddlewareFactory {
   public:
    explicit Recorder(ScriptedServer* server) : server_(server) {}
    arrow::Status StartCall(const af::CallInfo& info, const af::ServerCallContext& context,
                            std::shared_ptr<af::ServerMiddleware>*) override {
      RecordedCall call;
      switch (info.method) {
        case af::FlightMethod::ListFlights: call.method = "ListFlights"; break;
        case af::FlightMethod::DoGet: call.method = "DoGet"; break;
        case af::FlightMethod::DoAction: call.method = "DoAction"; break;
        default: call.method = "other"; break;
      }
      for (const auto& [key, value] : context.incoming_headers()) call.headers.emplace(key, value);
      std::lock_guard lock(server_->mu_);
      server_->calls_.push_back(std::move(call));
      return arrow::Status::OK();
    }

   private:
    ScriptedServer* server_;
  };

  const EndpointScript* find(const std::string& ticket) const {
    for (const auto& flight : script_.flights)
      for (const auto& endpoint : flight)
        if (!endpoint.ticket.empty() && endpoint.ticket == ticket) return &endpoint;
    return nullptr;
  }

  void wait_for_release() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
  }

  ServerScript script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> criteria_, tickets_, actions_;
  int open_ = 0, most_open_ = 0;
};

}  // namespace korvane::flight::testing
