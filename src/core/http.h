// The blocking HTTP/1.1 agent of catalog calls (libcurl). One agent per
// Client; copies share its connection pool, and any number of threads may
// send through it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/transport_settings.h"

namespace korvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's header lines in the order they are sent: first those that every
// request of one sender has alike, held rather than copied into each request
// (and known to the agent by their identity), then the request's own.
class HeaderLines {
 public:
  using value_type = Headers::value_type;

  HeaderLines() = default;
  explicit HeaderLines(std::shared_ptr<const Headers> shared) : shared_(std::move(shared)) {}

  template <class... Args>
  void emplace_back(Args&&... args) {
    own_.emplace_back(std::forward<Args>(args)...);
  }
  std::size_t size() const { return shared_size() + own_.size(); }
  const value_type& operator[](std::size_t i) const {
    const std::size_t shared = shared_size();
    return i < shared ? (*shared_)[i] : own_[i - shared];
  }

  class iterator {
   public:
    iterator(const HeaderLines* lines, std::size_t at) : lines_(lines), at_(at) {}
    const value_type& operator*() const { return (*lines_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const HeaderLines* lines_;
    std::size_t at_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  const std::shared_ptr<const Headers>& shared() const { return shared_; }
  const Headers& own() const { return own_; }

 private:
  std::size_t shared_size() const { return shared_ ? shared_->size() : 0; }
  std::shared_ptr<const Headers> shared_;
  Headers own_;
};

struct Request {
  std::string method;   // GET, POST, PATCH, DELETE
  std::string url;      // sent exactly as written: no "." or ".." segments are removed
  HeaderLines headers;  // in the order they are sent
  std::string body;
};

// Takes a response's body as it arrives, chunking and gzip undone, so that
// the body is never held whole. `begin` comes once, before the first piece,
// with the body's length when the head gave it as it arrives (no content
// encoding), else -1. The body of a redirect that is followed goes nowhere.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void begin(std::uint16_t status, std::int64_t length) { (void)status, (void)length; }
  virtual void take(std::string_view piece) = 0;
};

// The response's header lines are checked for size, not kept: no call reads
// them (a redirect's target comes from libcurl). Its body went to the sink.
struct Response {
  std::uint16_t status = 0;
  // Set when the body could not be read to its end (a time-out while
  // reading it, a broken connection): the status line had arrived.
  std::optional<std::string> body_error;
};

struct TransportError {
  std::string message;
};

// Whether a request of `method` follows a 303 ("see other"): only a read
// does. A write so answered gets the 303 as its response, since the GET of
// the other place would report it done though nothing was written.
bool follows_see_other(std::string_view method);

// The settings' time-out bounds the whole exchange, redirects included; its
// roots and proxy are those of every connection the agent makes.
class Agent {
 public:
  explicit Agent(transport::Settings settings);
  // Every status, 4xx and 5xx included, is a response; no response at all
  // (connection, TLS, time-out before the status line, too many redirects)
  // is a TransportError.
  Result<Response, TransportError> send(const Request& request, BodySink& body) const;

 private:
  // One exchange without following redirects, in a call that began at
  // `started`; `location` receives the absolute target of a redirect.
  Result<Response, TransportError> perform(const Request& request, BodySink& body,
                                           std::chrono::steady_clock::time_point started,
                                           std::chrono::steady_clock::time_point deadline, std::string& location) const;
  struct AgentState;
  std::shared_ptr<AgentState> shared_;
};

}  // namespace korvane::http
