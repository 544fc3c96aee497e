/*
 * Connects to a peer, asks for output with one-byte requests, and turns what comes back into UTF-8
 * lines for a sink. A connection is started first, requests go out as early data where that is
 * possible, and the handshake then tells whether they counted; if not, attach_task sends them
 * again, while connect leaves that to its caller. task_output_transfer attaches and runs one
 * reader for stdout and one for stderr, each with its own LineDecoder. The readers and the stop
 * callback share one flag, and whoever sets it first shuts the connection.
 */
#include "vantrel/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/timeouts.h"
#include "vantrel/quic/connection_internal.h"

namespace korvane::vantrel::client {

namespace {
constexpr std::string_view kTarget = kLogTarget;
constexpr std::string_view kJobTarget = "korvane::grpc::job";

// The one request exchange: open, one byte, FIN. Only the error for a failed
// write differs between callers; `early` marks a request sent as early data.
asio::awaitable<Result<RecvStream, Error>> send_request(const ConnectionHandle& connection, StreamKind kind,
                                                        ErrorKind write_failure, bool early = false) {
  const auto& conn = connection.get();
  auto id = co_await conn->open_bidi(early);
  if (!id.ok()) co_return err(std::move(id).error());
  RecvStream stream(conn, *id);
  auto wrote = co_await conn->write(*id, std::string(1, static_cast<char>(kind)));
  if (!wrote.ok()) co_return err(Error{write_failure, std::move(wrote).error().cause});
  auto finished = co_await conn->finish(*id);
  if (!finished.ok()) co_return err(Error{ErrorKind::StreamClosed, std::move(finished).error().cause});
  co_return std::move(stream);
}

}  // namespace

// Not a coroutine itself: the awaitable it returns holds the connection by reference, so the
// caller's handle must live until the await ends.
asio::awaitable<Result<RecvStream, Error>> open_request(const ConnectionHandle& connection, StreamKind kind,
                                                        ErrorKind write_failure) {
  return send_request(connection, kind, write_failure);
}

// The stream in the result is set only when the request went out early and was accepted. Otherwise
// it is nullopt, with the handshake done, and the request still has to be sent on the connection.
asio::awaitable<Result<Connected, Error>> connect(std::shared_ptr<Endpoint> endpoint, PeerAddress address,
                                                  StreamKind kind, std::stop_token stop) {
  auto started = co_await Connection::start(std::move(endpoint), std::move(address), std::move(stop));
  if (!started.ok()) co_return err(std::move(started).error());
  ConnectionHandle handle(std::move(started).value());
  if (!handle.get()->early_data_possible()) {
    KORVANE_DEBUG(kTarget, "0rtt not possible");
    KORVANE_CO_CHECK(co_await handle.get()->handshake());
    co_return Connected{std::move(handle), std::nullopt};
  }
  // Sent ahead of the handshake to save a round trip; whether the peer took it is known only after
  // the handshake, so the check must stay below that.
  KORVANE_CO_TRY(RecvStream early, co_await send_request(handle, kind, ErrorKind::Internal, true));
  KORVANE_CO_CHECK(co_await handle.get()->handshake());
  if (handle.get()->early_data_accepted()) co_return Connected{std::move(handle), std::move(early)};
  KORVANE_DEBUG(kTarget, "0rtt rejected");
  co_return Connected{std::move(handle), std::nullopt};
}

namespace {

// Both requests go out before either is awaited, so they travel together;
// the first failure (in request order) is the attach's error.
asio::awaitable<Result<std::pair<RecvStream, RecvStream>, Error>> open_both(const ConnectionHandle& handle,
                                                                            bool early) {
  // stdout's request is written and finished before stderr's stream is opened, but no reply is
  // read in between.
  auto out = co_await send_request(handle, StreamKind::Stdout, ErrorKind::Internal, early);
  if (!out.ok()) co_return err(std::move(out).error());
  auto errs = co_await send_request(handle, StreamKind::Stderr, ErrorKind::Internal, early);
  if (!errs.ok()) co_return err(std::move(errs).error());
  co_return std::make_pair(std::move(out).value(), std::move(errs).value());
}

}  // namespace

asio::awaitable<Result<Attached, Error>> attach_task(std::shared_ptr<Endpoint> endpoint, PeerAddress address) {
  auto started = co_await Connection::start(std::move(endpoint), std::move(address));
  if (!started.ok()) co_return err(std::move(started).error());
  ConnectionHandle handle(std::move(started).value());
  if (handle.get()->early_data_possible()) {
    KORVANE_CO_TRY(auto early, co_await open_both(handle, true));
    KORVANE_CO_CHECK(co_await handle.get()->handshake());
    if (handle.get()->early_data_accepted())
      co_return Attached{std::move(handle), std::move(early.first), std::move(early.second)};
    KORVANE_DEBUG(kTarget, "0rtt rejected");
  } else {
    KORVANE_DEBUG(kTarget, "0rtt not possible");
    KORVANE_CO_CHECK(co_await handle.get()->handshake());
  }
  // Reached with the handshake done, both after a rejection and when early data was not possible.
  // A rejected early pair has gone out of scope by now, so both requests are made afresh.
  KORVANE_CO_TRY(auto streams, co_await open_both(handle, false));
  co_return Attached{std::move(handle), std::move(streams.first), std::move(streams.second)};
}

namespace {

// The lead byte gives the length and the range for the second byte; the later bytes need only lie
// in 0x80 to 0xbf. An empty string passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // E0 9F BF would spell U+07FF, which fits in two bytes, so after 0xe0 the second byte starts
      // at 0xa0.
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // Guards the reads below. A sequence cut off by the end counts as invalid, so callers must
    // pass whole lines and not raw chunks.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view kTooLong = "max line length exceeded";
constexpr std::string_view kNotUtf8 = "Unable to decode input as UTF8";

}  // namespace

// Drops one CR at most and queues the line only if it is valid UTF-8; nullopt means success, a
// string is the reason for failure.
std::optional<std::string> LineDecoder::take(std::string line, std::deque<std::string>& lines) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) return std::string(kNotUtf8);
  lines.push_back(std::move(line));
  return std::nullopt;
}

// Text after the last LF stays in partial_ for the next call: a chunk "ab", then one of "c", LF,
// "d", queues "abc" and keeps "d". On a failure the rest of the chunk is dropped, with earlier
// lines still queued.
std::optional<std::string> LineDecoder::feed(std::string_view bytes, std::deque<std::string>& lines) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // Counted before the LF, a CR included; checked before buffering so an
    // endless line never grows past the limit.
    if (partial_.size() + piece.size() > kMaxLineLength) return std::string(kTooLong);
    partial_.append(piece);
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    if (auto failed = take(std::exchange(partial_, {}), lines)) return failed;
  }
  return std::nullopt;
}

// For a last line without an LF. A lone CR left over is no line, though CR LF within the stream
// can give an empty one.
std::optional<std::string> LineDecoder::finish(std::deque<std::string>& lines) {
  if (partial_.empty() || partial_ == "\r") return std::nullopt;
  return take(std::exchange(partial_, {}), lines);
}

namespace {

// Reads one output stream of a task and forwards its lines. Returns false
// when it stopped early (an error, or nobody listens).
asio::awaitable<bool> forward_lines(RecvStream stream, TaskOutputStream which, const std::string& task_id,
                                    LineSink& sink, const std::atomic<bool>& stopping) {
  LineDecoder decoder;
  std::deque<std::string> lines;
  const char* name = which == TaskOutputStream::Stdout ? "Stdout" : "Stderr";
  for (;;) {
    auto chunk = co_await stream.read();
    // Tested before the chunk is looked at: once the connection was shut on purpose, the failed
    // read that follows is not an error to log.
    if (stopping) co_return false;
    std::optional<std::string> failed;
    bool end = false;
    if (!chunk.ok()) {
      failed = std::string(chunk.error().text());
    } else if (chunk->end) {
      failed = decoder.finish(lines);
      end = true;
    } else {
      failed = decoder.feed(chunk->bytes(), lines);
    }
    // Lines before a failure in the same chunk still go out.
    for (auto& line : lines)
      if (!sink.send(TaskOutputLine{task_id, which, std::move(line)})) co_return false;
    lines.clear();
    if (failed) {
      KORVANE_ERROR(kJobTarget, "error from task stream", {"stream", name}, {"err", *failed});
      co_return false;
    }
    if (end) co_return true;
  }
}

}  // namespace

// Failures are logged and not returned, so the caller learns only that the transfer is over.
asio::awaitable<void> task_output_transfer(std::string task_id, NodeKey key, std::shared_ptr<EndpointSlot> slot,
                                           std::shared_ptr<LineSink> sink, std::stop_token stop) {
  PeerAddress address = with_default_relays(nullptr, PeerAddress{key, {}});
  auto endpoint = co_await slot->get();
  if (!endpoint.ok()) {
    KORVANE_ERROR(kJobTarget, "failed to attach to task", {"task_id", task_id}, {"err", endpoint.error().message});
    co_return;
  }
  if (stop.stop_requested()) co_return;
  auto attached = co_await attach_task(endpoint.value(), std::move(address));
  // Stopped meanwhile, nobody waits for the outcome: an attachment made is
  // closed as every released one is, a failure is not worth a report.
  if (stop.stop_requested()) {
    if (attached.ok()) close_done(std::move(attached->connection));
    co_return;
  }
  if (!attached.ok()) {
    KORVANE_ERROR(kJobTarget, "failed to attach to task", {"task_id", task_id},
                  {"err", std::string(attached.error().text())});
    co_return;
  }
  Attached att = std::move(attached).value();
  KORVANE_DEBUG(kJobTarget, "attached to task", {"task_id", task_id});
  auto conn = att.connection.get();

  // The two streams are read side by side; when one stops early the
  // connection is shut, which ends the other's read as well.
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  auto ex = co_await asio::this_coro::executor;
  // Room for one result from each reader, so try_send does not find the channel full even if both
  // end before the first receive.
  auto done = std::make_shared<Done>(ex, 2);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto reader = [&](RecvStream stream, TaskOutputStream which) {
    // The inner lambda captures nothing and gets its state as arguments, which the coroutine
    // keeps; captures would die with the lambda object while the coroutine still runs.
    asio::co_spawn(
        ex,
        [](RecvStream stream, TaskOutputStream which, std::string task_id, std::shared_ptr<LineSink> sink,
           std::shared_ptr<std::atomic<bool>> stopping, std::shared_ptr<Connection> conn,
           std::shared_ptr<Done> done) -> asio::awaitable<void> {
          const bool whole = co_await forward_lines(std::move(stream), which, task_id, *sink, *stopping);
          if (!whole && !stopping->exchange(true)) conn->shut(true);
          // Sent on failure too, or the wait for two results below would not end.
          done->try_send(asio::error_code{}, whole);
        }(std::move(stream), which, task_id, sink, stopping, conn, done),
        asio::detached);
  };
  reader(std::move(att.stdout_stream), TaskOutputStream::Stdout);
  reader(std::move(att.stderr_stream), TaskOutputStream::Stderr);
  {
    // The reads wait on the connection's own strand, out of reach of a stop
    // request made on another thread; closing the connection reaches them.
    std::stop_callback on_stop(stop, [stopping, conn] {
      if (!stopping->exchange(true)) conn->shut(true);
    });
    // One receive per reader, in whatever order they finish, so both have left their read loops
    // when the connection is released. The stop callback is gone by then too.
    for (int i = 0; i < 2; ++i) {
      asio::error_code ec;
      (void)co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!stop.stop_requested()) KORVANE_DEBUG(kJobTarget, "detached from task", {"task_id", task_id});
  close_done(std::move(att.connection));
}

}  // namespace korvane::vantrel::client
