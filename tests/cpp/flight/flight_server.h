// A Flight server on loopback, on grpc++'s generic callback service, whose
// listing and endpoints follow a script; it records what every call sent
// (headers, criteria, tickets, actions) and how its DoGets ended. Requests
// and listings go through protoc's own classes of our Flight schema; the
// FlightData frames are written by hand around Arrow's IPC messages, so a
// script can also send frames no Flight library would.
#pragma once

#include <arrow/api.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arrow/flight/protocol/flight.pb.h"
#include "ipc/ipc_messages.h"

namespace korvane::flight::testing {

namespace proto = ::arrow::flight::protocol;

struct EndpointScript {
  std::string ticket;                        // empty: the endpoint carries no ticket
  std::vector<int> batch_rows;               // one batch per entry, with that many rows
  std::chrono::milliseconds delay{0};        // before the answer begins
  std::chrono::milliseconds batch_delay{0};  // before every batch
  bool fail_call = false;                    // DoGet answers with an error
  bool fail_after_batches = false;           // the stream breaks after its batches
  bool silent = false;                       // DoGet never answers
  std::vector<std::string> raw_after;        // FlightData frames sent as they are after the batches
  bool stall_after = false;                  // after its batches: sends nothing more, ends nothing
  bool rowless_after = false;  // after its batches: batches without rows, as fast as they go, until cancelled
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

class ScriptedServer {
 public:
  // tls: a certificate and key in PEM; none serves plain HTTP/2.
  struct CertKey {
    std::string cert_pem, key_pem;
  };
  explicit ScriptedServer(ServerScript script, std::optional<CertKey> tls = std::nullopt,
                          const std::string& host = "127.0.0.1")
      : script_(std::move(script)) {
    ::grpc::ServerBuilder builder;
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (tls) {
      ::grpc::SslServerCredentialsOptions options;
      options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
      creds = ::grpc::SslServerCredentials(options);
    }
    builder.AddListeningPort(host + ":0", creds, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("the Flight test server did not start");
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }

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
  int open_streams() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // DoGets that the client cancelled.
  int cancelled_streams() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  // One call: the reactor receives the request, a thread of its own plays
  // the script with blocking writes.
  class Reactor final : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    Reactor(ScriptedServer* server, ::grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        // No request, so no thread plays this call: OnDone frees it.
        unplayed_ = true;
        return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
      }
      std::vector<::grpc::Slice> slices;
      (void)in_.Dump(&slices);
      for (const auto& s : slices) request_.append(reinterpret_cast<const char*>(s.begin()), s.size());
      std::lock_guard lock(server_->mu_);
      server_->threads_.emplace_back([this] { play(); });
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      write_ok_ = ok;
      writing_ = false;
      cv_.notify_all();
    }
    void OnCancel() override {
      {
        std::lock_guard lock(mu_);
        cancelled_ = true;
      }
      cv_.notify_all();
      server_->cv_.notify_all();
    }
    void OnDone() override {
      if (unplayed_) {
        delete this;
        return;
      }
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
    }

   private:
    void play() {
      ::grpc::Status status = run();
      Finish(status);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
      lock.unlock();
      delete this;
    }

    bool cancelled() {
      std::lock_guard lock(mu_);
      return cancelled_;
    }

    // False when the client went away.
    bool write(const std::string& bytes) {
      ::grpc::Slice slice(bytes.data(), bytes.size());
      out_ = ::grpc::ByteBuffer(&slice, 1);
      {
        std::lock_guard lock(mu_);
        if (cancelled_) return false;
        writing_ = true;
      }
      StartWrite(&out_);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !writing_; });
      // A write fails once the client has gone, maybe before OnCancel says so.
      if (!write_ok_) cancelled_ = true;
      return write_ok_;
    }

    // Until the server goes or the client cancels.
    void wait_for_release() {
      std::unique_lock lock(server_->mu_);
      server_->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return server_->released_ || cancelled(); });
    }

    void sleep(std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, d, [&] { return cancelled_; });
    }

    ::grpc::Status run() {
      std::string method = ctx_->method();
      method = method.substr(method.rfind('/') + 1);
      RecordedCall call{method, {}};
      for (const auto& [k, v] : ctx_->client_metadata())
        call.headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      {
        std::lock_guard lock(server_->mu_);
        server_->calls_.push_back(std::move(call));
      }
      if (method == "ListFlights") return list_flights();
      if (method == "DoGet") return do_get();
      if (method == "DoAction") return do_action();
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, method);
    }

    ::grpc::Status list_flights() {
      proto::Criteria criteria;
      criteria.ParseFromString(request_);
      const ServerScript& script = server_->script_;
      {
        std::lock_guard lock(server_->mu_);
        server_->criteria_.push_back(criteria.expression());
      }
      if (script.silent_listing) wait_for_release();
      if (script.fail_listing) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "listing refused");
      for (std::size_t i = 0; i < script.flights.size(); ++i) {
        proto::FlightInfo info;
        info.set_schema(script.bad_schema && i == 0 ? std::string("not an IPC message")
                                                    : korvane::testing::encapsulated_schema(*result_schema()));
        info.mutable_flight_descriptor()->set_type(proto::FlightDescriptor::CMD);
        info.mutable_flight_descriptor()->set_cmd("q");
        info.set_total_records(-1);
        info.set_total_bytes(-1);
        for (const auto& endpoint : script.flights[i]) {
          auto* listed = info.add_endpoint();
          if (!endpoint.ticket.empty()) listed->mutable_ticket()->set_ticket(endpoint.ticket);
          listed->add_location()->set_uri("grpc+tcp://127.0.0.1:1");
        }
        if (!write(info.SerializeAsString())) return ::grpc::Status::CANCELLED;
      }
      return ::grpc::Status::OK;
    }

    ::grpc::Status do_get() {
      proto::Ticket ticket;
      ticket.ParseFromString(request_);
      const EndpointScript* endpoint = server_->find(ticket.ticket());
      {
        std::lock_guard lock(server_->mu_);
        server_->tickets_.push_back(ticket.ticket());
        server_->most_open_ = std::max(server_->most_open_, ++server_->open_);
      }
      // Counted closed before the client can see the end, so a client that
      // opens the next DoGet on the end never finds it open.
      struct Close {
        Reactor* r;
        bool closed = false;
        void operator()() {
          if (closed) return;
          closed = true;
          std::lock_guard lock(r->server_->mu_);
          --r->server_->open_;
          if (r->cancelled()) ++r->server_->cancelled_;
        }
        ~Close() { (*this)(); }
      } close{this};
      if (!endpoint) return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no endpoint " + ticket.ticket());
      if (endpoint->silent) wait_for_release();
      sleep(endpoint->delay);
      if (cancelled()) return ::grpc::Status::CANCELLED;
      if (endpoint->fail_call)
        return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "endpoint " + endpoint->ticket + " refused");
      std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
      int first = 0;
      for (int rows : endpoint->batch_rows) {
        batches.push_back(make_batch(endpoint->ticket, first, rows));
        first += rows;
      }
      auto payloads = korvane::testing::ipc_payloads(result_schema(), batches);
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (i > 0) sleep(endpoint->batch_delay);
        if (!write(korvane::testing::flight_data(payloads[i]))) return ::grpc::Status::CANCELLED;
      }
      for (const auto& raw : endpoint->raw_after)
        if (!write(raw)) return ::grpc::Status::CANCELLED;
      if (endpoint->rowless_after) {
        const auto rowless = korvane::testing::flight_data(
            korvane::testing::ipc_payloads(result_schema(), {make_batch(endpoint->ticket, first, 0)}).back());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until)
          if (!write(rowless)) return ::grpc::Status::CANCELLED;
      }
      if (endpoint->stall_after) {
        wait_for_release();
        return ::grpc::Status::CANCELLED;
      }
      close();
      if (endpoint->fail_after_batches)
        return ::grpc::Status(::grpc::StatusCode::INTERNAL, "endpoint " + endpoint->ticket + " broke");
      return ::grpc::Status::OK;
    }

    ::grpc::Status do_action() {
      proto::Action action;
      action.ParseFromString(request_);
      {
        std::lock_guard lock(server_->mu_);
        server_->actions_.push_back(action.type() + (action.body().empty() ? "" : ":" + action.body()));
      }
      if (server_->script_.fail_shutdown) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "shutdown refused");
      proto::Result result;
      result.set_body("bye");
      write(result.SerializeAsString());
      return ::grpc::Status::OK;
    }

    ScriptedServer* server_;
    ::grpc::GenericCallbackServerContext* ctx_;
    ::grpc::ByteBuffer in_, out_;
    std::string request_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool writing_ = false, write_ok_ = true, cancelled_ = false, done_ = false;
    bool unplayed_ = false;  // set and read on gRPC's callbacks only, which come one after another
  };

  class Service final : public ::grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedServer* server) : server_(server) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(server_, ctx);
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

  ServerScript script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> criteria_, tickets_, actions_;
  int open_ = 0, most_open_ = 0, cancelled_ = 0;
  std::vector<std::thread> threads_;
  Service service_{this};
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

}  // namespace korvane::flight::testing
