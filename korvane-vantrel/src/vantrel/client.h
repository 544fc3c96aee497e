// The vantrel request protocol over a connection to a node: one request byte
// per bidirectional stream, then FIN; the node answers on the same stream.
// Task output comes back as text lines; query results (result.h) as an Arrow
// IPC stream.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "vantrel/lib.h"

namespace korvane::vantrel::client {

enum class StreamKind : std::uint8_t { Stdout = 0x01, Stderr = 0x02, QueryResult = 0x03 };

struct Connected {
  ConnectionHandle connection;
  std::optional<RecvStream> stream;  // present when the early request was accepted
};

// Connects and sends the request as early data when a resumption ticket for
// the node allows it. A stop request abandons the connection (see
// Connection::start).
asio::awaitable<Result<Connected, Error>> connect(std::shared_ptr<Endpoint> endpoint, PeerAddress address,
                                                  StreamKind kind, std::stop_token stop = {});

asio::awaitable<Result<RecvStream, Error>> open_request(const ConnectionHandle& connection, StreamKind kind,
                                                        ErrorKind write_failure = ErrorKind::Internal);

struct Attached {
  ConnectionHandle connection;
  RecvStream stdout_stream;
  RecvStream stderr_stream;
};

asio::awaitable<Result<Attached, Error>> attach_task(std::shared_ptr<Endpoint> endpoint, PeerAddress address);

inline constexpr std::size_t kMaxLineLength = 1'048'576;

// Splits a byte stream into lines: LF separated, a CR before the LF dropped,
// each line checked as UTF-8, none longer than kMaxLineLength.
class LineDecoder {
 public:
  // Appends the complete lines in `bytes` to `lines`; the error text on failure.
  std::optional<std::string> feed(std::string_view bytes, std::deque<std::string>& lines);
  // The last unterminated line, if any, at the stream's end.
  std::optional<std::string> finish(std::deque<std::string>& lines);

 private:
  std::optional<std::string> take(std::string line, std::deque<std::string>& lines);
  std::string partial_;
};

enum class TaskOutputStream { Stdout, Stderr };

struct TaskOutputLine {
  std::string task_id;
  TaskOutputStream stream;
  std::string line;
};

// The job flow's side of the line channel; send returns false once nobody
// listens any more. Must be safe to call from any runtime thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual bool send(TaskOutputLine line) = 0;
};

// Attaches to a running task and forwards its output lines until both of its
// streams end; reports only through log events. A stop request ends it at
// its current step: once attached, its reads end with the connection, which
// it closes with "done".
asio::awaitable<void> task_output_transfer(std::string task_id, NodeKey key, std::shared_ptr<EndpointSlot> slot,
                                           std::shared_ptr<LineSink> sink, std::stop_token stop = {});

}  // namespace korvane::vantrel::client
