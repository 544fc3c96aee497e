// The blocking HTTP/1.1 agent of catalog calls (libcurl). One agent per
// Client; copies share its connection pool, and any number of threads may
// send through it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // GET, POST, PATCH, DELETE
  std::string url;     // sent exactly as written: no "." or ".." segments are removed
  Headers headers;     // in the order they are sent
  std::string body;
};

// The response's header lines are checked for size, not kept: no call reads
// them (a redirect's target comes from libcurl).
struct Response {
  std::uint16_t status = 0;
  std::string body;  // chunking and gzip undone
  // Set when the body could not be read to its end (a time-out while
  // reading it, a broken connection): the status line had arrived.
  std::optional<std::string> body_error;
};

struct TransportError {
  std::string message;
};

struct AgentSettings {
  std::chrono::seconds timeout{30};  // the whole exchange, redirects included
};

class Agent {
 public:
  explicit Agent(AgentSettings settings);
  // Every status, 4xx and 5xx included, is a response; no response at all
  // (connection, TLS, time-out before the status line, too many redirects)
  // is a TransportError.
  Result<Response, TransportError> send(const Request& request) const;

 private:
  // One exchange without following redirects; `location` receives the
  // absolute target of a redirect.
  Result<Response, TransportError> perform(const Request& request, std::chrono::steady_clock::time_point deadline,
                                           std::string& location) const;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::http
