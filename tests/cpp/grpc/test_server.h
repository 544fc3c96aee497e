// An in-process job service on loopback that records what each call brought
// (method, metadata, time left until the deadline, request bytes) and answers
// with a scripted reply.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "grpc/channel.h"

namespace korvane::testing {

struct Reply {
  std::optional<std::string> body;  // absent: no message
  ::grpc::Status status = ::grpc::Status::OK;
  std::chrono::milliseconds head_delay{0};  // before anything is sent
  std::chrono::milliseconds body_delay{0};  // after the head has been sent
  std::function<Reply()> later;             // decides the reply on a thread of its own
  std::vector<std::string> stream;          // streamed messages, then the status (body unused)
};

struct Recorded {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::optional<double> seconds_left;  // until the call's deadline, when it has one
  std::string request;
};

class TestServer {
 public:
  // An empty `key_pem` serves plain HTTP/2.
  explicit TestServer(std::string key_pem = {}, std::string cert_pem = {}) {
    ::grpc::ServerBuilder builder;
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (!key_pem.empty()) {
      ::grpc::SslServerCredentialsOptions options;
      options.pem_key_cert_pairs.push_back({key_pem, cert_pem});
      creds = ::grpc::SslServerCredentials(options);
    }
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    for (auto& t : delayed_) t.join();
  }

  int port() const { return port_; }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(Reply r) {
    std::lock_guard lock(mutex_);
    handler_ = [r](const Recorded&) { return r; };
  }
  void handle(std::function<Reply(const Recorded&)> h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  std::vector<Recorded> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Recorded last() { return calls().back(); }

 private:
  class Reactor : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    Reactor(TestServer* server, ::grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      Recorded rec;
      rec.method = ctx_->method();
      for (const auto& [k, v] : ctx_->client_metadata())
        rec.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      auto left = ctx_->deadline() - std::chrono::system_clock::now();
      if (left < std::chrono::hours(24 * 365)) rec.seconds_left = std::chrono::duration<double>(left).count();
      std::vector<::grpc::Slice> slices;
      (void)in_.Dump(&slices);
      for (const auto& s : slices) rec.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
      std::function<Reply(const Recorded&)> handler;
      {
        std::lock_guard lock(server_->mutex_);
        server_->calls_.push_back(rec);
        handler = server_->handler_;
      }
      Reply r = handler ? handler(rec) : Reply{};
      reply_ = r;
      if (r.head_delay.count() == 0 && r.body_delay.count() == 0 && !r.later) {
        respond();
        return;
      }
      std::lock_guard lock(server_->mutex_);
      server_->delayed_.emplace_back([this] {
        if (reply_.later) reply_ = reply_.later();
        std::this_thread::sleep_for(reply_.head_delay);
        if (reply_.body_delay.count() > 0) {
          StartSendInitialMetadata();
          std::this_thread::sleep_for(reply_.body_delay);
        }
        respond();
      });
    }
    void OnDone() override { delete this; }

    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "write failed"));
      write_next();
    }

   private:
    void write_next() {
      if (next_ == reply_.stream.size()) return Finish(reply_.status);
      const std::string& m = reply_.stream[next_++];
      ::grpc::Slice slice(m.data(), m.size());
      out_ = ::grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }

    void respond() {
      if (!reply_.stream.empty()) {
        write_next();
        return;
      }
      if (reply_.body) {
        ::grpc::Slice slice(reply_.body->data(), reply_.body->size());
        out_ = ::grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, ::grpc::WriteOptions(), reply_.status);
      } else {
        Finish(reply_.status);
      }
    }
    TestServer* server_;
    ::grpc::GenericCallbackServerContext* ctx_;
    ::grpc::ByteBuffer in_, out_;
    Reply reply_;
    std::size_t next_ = 0;
  };

  class Service : public ::grpc::CallbackGenericService {
   public:
    explicit Service(TestServer* server) : server_(server) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(server_, ctx);
    }

   private:
    TestServer* server_;
  };

  std::mutex mutex_;
  std::function<Reply(const Recorded&)> handler_;
  std::vector<Recorded> calls_;
  std::vector<std::thread> delayed_;
  Service service_{this};
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// A client of the server at `endpoint`, as the tests make it: the key
// "secret" and a user agent of its own.
inline grpc::JobServiceClient client_for(const std::string& endpoint,
                                         std::chrono::seconds timeout = std::chrono::seconds(30),
                                         std::optional<std::string> key = "secret") {
  auto c = grpc::new_job_service_client({endpoint, std::move(key), "korvane-pysdk/0.2.0-rc.1 (test)", timeout});
  if (!c.ok()) throw std::runtime_error(c.error().message);
  return *c;
}

}  // namespace korvane::testing
