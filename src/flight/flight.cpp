#include "flight/flight.h"

#include <arrow/record_batch.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "core/process.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/tls/roots.h"
#include "flight/call_internal.h"
#include "flight/opening_fault.h"
#include "flight/protocol/messages.h"
#include "grpc/channel.h"
#include "grpc/target.h"
#include "grpc/protobuf.h"
#include "ipc/decoder.h"
#include "ipc/flight_data.h"

namespace korvane::flight {

namespace {

using detail::CallEnd;
using detail::Clock;
using detail::FlightChannel;
using detail::opening_step;
using detail::ReadAhead;
using detail::StreamCall;
using ipc::Batch;
using ipc::ResultError;
using ipc::ResultItem;

constexpr std::size_t kMaxOpenFetches = 2;
// What one open endpoint may decode ahead of its reader.
constexpr std::size_t kAheadBatches = 2;
constexpr std::int64_t kAheadBytes = std::int64_t{16} << 20;
// A message this large is decoded ahead of its reader on a worker and its
// batch checked on another; smaller ones wait, received, until the reader
// asks, which then decodes and checks them on its own thread: a hand-off
// costs more than such a batch's whole decode and check.
constexpr std::size_t kLargeMessage = std::size_t{64} << 10;
// Received messages waiting for the decoder: the socket never waits for
// it, and a reader that is slower than the server finds all that came
// meanwhile, taken without a wake-up each. Two large ones at most, as
// each is most likely the size of the last.
constexpr ReadAhead kReceivedAhead{256, std::size_t{4} << 20, kLargeMessage};

constexpr std::string_view kReadTimedOut = "no batch within the query time-out";

Err<ResultError> stream_error(std::string text) { return err(ResultError{std::move(text)}); }

// Short enough to be kept without memory of its own.
constexpr std::string_view kOutOfMemory = "out of memory";
Err<Error> fetch_failed() { return err(Error{Error::Kind::Fetch, "failed to fetch query results"}); }

// A TLS channel whose roots grpc's shared store does not hold (grpc's own
// file names others) parses them again at each connection it makes: with a
// system bundle, some 55 ms of CPU per query. Such a channel, once its
// result is done with it, is kept for the next result from the same place
// that trusts the same certificates: one result at a time has it, and a result still has
// its own connection while it is open. The few kept are never released: a
// forked child must not run grpc, in its exit either.
class ChannelShelf {
 public:
  static ChannelShelf& get() {
    static auto* shelf = new ChannelShelf;
    return *shelf;
  }

  std::shared_ptr<::grpc::Channel> take(const std::string& address, const tls::TrustedRoots& roots) {
    const std::string& trusts = roots.fingerprint();
    std::lock_guard held(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->address != address || it->roots->fingerprint() != trusts) continue;
      auto channel = std::move(it->channel);
      kept_.erase(it);
      // One that failed to connect waits out grpc's back-off: a new one does not.
      const auto state = channel->GetState(false);
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return nullptr;
      return channel;
    }
    return nullptr;
  }

  void give(std::string address, std::shared_ptr<const tls::TrustedRoots> roots,
            std::shared_ptr<::grpc::Channel> channel) {
    if (runtime::is_forked_child()) {
      (void)new std::shared_ptr<::grpc::Channel>(std::move(channel));  // the parent's, left alone
      return;
    }
    std::shared_ptr<::grpc::Channel> dropped;
    std::lock_guard held(mutex_);
    kept_.push_front(Kept{std::move(address), std::move(roots), std::move(channel)});
    if (kept_.size() > kKept) {
      dropped = std::move(kept_.back().channel);
      kept_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Kept {
    std::string address;
    std::shared_ptr<const tls::TrustedRoots> roots;
    std::shared_ptr<::grpc::Channel> channel;
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;
};

FlightChannel make_channel(const grpc::ChannelTarget& target, const FetchOptions& options) {
  grpc::prepare_callback_calls();
  std::shared_ptr<const tls::TrustedRoots> roots;
  if (options.tls_roots.empty() && target.tls) roots = tls::trusted_roots(options.transport.roots);
  const bool keep = roots && !grpc::in_shared_store(*roots);
  auto finish = [&](std::shared_ptr<::grpc::Channel> channel) {
    FlightChannel made{std::move(channel), "Bearer " + options.token, options.timeout};
    if (keep) {
      made.keep_for_next = [address = target.address, roots](std::shared_ptr<::grpc::Channel> done) {
        ChannelShelf::get().give(address, roots, std::move(done));
      };
    }
    return made;
  };
  if (keep) {
    if (auto kept = ChannelShelf::get().take(target.address, *roots)) return finish(std::move(kept));
  }
  auto credentials = !options.tls_roots.empty() ? grpc::channel_credentials(target, options.tls_roots)
                     : roots                    ? grpc::channel_credentials(target, *roots)
                                                : ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  // A Flight message holds a whole batch: no limit of gRPC's own size.
  args.SetMaxReceiveMessageSize(-1);
  grpc::resend_only_unseen_calls(args);
  // Its own connection, closed with the last handle of this result (or
  // kept for the next result, above).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return finish(::grpc::CreateCustomChannel(target.address, credentials, args));
}

// The slices of a received message, referenced, not copied.
struct Received {
  std::shared_ptr<std::vector<::grpc::Slice>> slices = std::make_shared<std::vector<::grpc::Slice>>();
  std::vector<ipc::Piece> pieces;

  explicit Received(const ::grpc::ByteBuffer& message) {
    (void)message.Dump(slices.get());
    pieces.reserve(slices->size());
    for (const auto& s : *slices) pieces.push_back(ipc::Piece{s.begin(), s.size()});
  }
  ipc::MessagePieces view() const { return {pieces, slices}; }
};

std::string bytes_of(const ::grpc::ByteBuffer& message) {
  Received received(message);
  std::string out;
  for (const auto& p : received.pieces) out.append(reinterpret_cast<const char*>(p.data), p.size);
  return out;
}

// Counts the items the endpoints of one result make, so that a reader can
// wait for whichever of its open endpoints moves first.
class Progress {
 public:
  std::uint64_t seen() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void moved() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // False when the deadline came with nothing new since `seen`.
  bool wait_past(std::uint64_t seen, Clock::time_point deadline) {
    process::LibraryWait waiting;
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// One DoGet. grpc's threads receive its messages. The reader decodes and
// checks small batches itself as it asks for them; large ones are decoded
// on the runtime's workers, one job at a time for the endpoint, and
// checked side by side, at most kAheadBatches or kAheadBytes ahead of the
// reader. Either way the reader takes them in order.
class EndpointFetch : public std::enable_shared_from_this<EndpointFetch> {
 public:
  static std::shared_ptr<EndpointFetch> do_get(const FlightChannel& channel, std::string ticket,
                                               std::shared_ptr<Progress> progress) {
    opening_step();
    auto fetch = std::make_shared<EndpointFetch>();
    fetch->progress_ = std::move(progress);
    protocol::Ticket request;
    request.ticket = std::move(ticket);
    opening_step();
    // The first message may arrive before do_get() returns; it is
    // scheduled once the fetch knows its call.
    auto call = StreamCall::start(
        channel, "DoGet", grpc::encode(request),
        [weak = std::weak_ptr<EndpointFetch>(fetch)] {
          // On grpc's thread, which runs on while the process exits and can
          // be the fetch's last owner here: its batches are Arrow's.
          process::LibraryWorkIfOpen work;
          if (!work.entered()) return;
          if (auto alive = weak.lock()) alive->guarded([&] { alive->arrived(); });
        },
        timeouts::deadline_after<Clock>(channel.timeout), kReceivedAhead);
    {
      std::lock_guard lock(fetch->mutex_);
      fetch->call_ = std::move(call);
    }
    // Should scheduling fail, the fetch goes and its call with it.
    opening_step();
    fetch->schedule();
    return fetch;
  }

  // The next batch, the endpoint's end (null), or an error after which
  // nothing follows.
  ResultItem next(Clock::time_point deadline) {
    while (true) {
      if (auto item = poll(deadline)) return std::move(*item);
      // Past the deadline, what keeps arriving is no batch: rowless ones.
      bool woke = Clock::now() < deadline;
      if (woke) {
        // Outside the lock: a thread that the exit parks holds none.
        process::LibraryWait waiting;
        std::unique_lock lock(mutex_);
        woke = ready_.wait_until(lock, deadline, [&] { return front_ready() || decodable(); });
      }
      if (!woke) {
        {
          std::lock_guard lock(mutex_);
          over_ = true;
        }
        call_->cancel();
        return stream_error(std::string(kReadTimedOut));
      }
    }
  }

  // The next item if it is ready or can be made from what has arrived,
  // without waiting; the making stops at `deadline`.
  std::optional<ResultItem> poll(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!front_ready()) {
      if (!decodable()) return std::nullopt;
      decoding_ = true;
      lock.unlock();
      guarded([&] { decode(deadline); });
      lock.lock();
      if (!front_ready()) return std::nullopt;
    }
    // Only this reader takes items, so a ready front stays ready.
    return take_front(lock);
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    call_->cancel();
  }

 private:
  bool room() const { return batches_ < kAheadBatches && bytes_ < kAheadBytes; }
  bool front_ready() const { return exhausted_ || (!slots_.empty() && slots_.front().item); }
  // Under the lock: whether the reader can make its next item itself.
  // While a large message waits, a worker decodes it and what comes
  // before it (schedule()), and large batches keep their decode-ahead.
  bool decodable() {
    if (!call_ || decoding_ || over_ || !slots_.empty() || call_->has_large()) return false;
    return call_->has_message() || call_->ended();
  }

  // A message or the call's end is here. Taking the lock orders this
  // notice after a reader's look at the call, so it is never missed.
  void arrived() {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
    progress_->moved();
    schedule();
  }

  // Under the lock, which it lets go; taking a batch makes room for the
  // decoder.
  ResultItem take_front(std::unique_lock<std::mutex>& lock) {
    if (exhausted_) return stream_error(std::string(kOutOfMemory));
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++first_;
    if (slot.counted) {
      --batches_;
      bytes_ -= slot.bytes;
    }
    lock.unlock();
    schedule();
    return std::move(*slot.item);
  }

  void schedule() {
    {
      std::lock_guard lock(mutex_);
      if (!call_ || decoding_ || over_ || !room()) return;
      // The rest wait for the reader.
      if (!call_->has_large()) return;
      decoding_ = true;
    }
    asio::post(executor_, [self = shared_from_this()] { self->guarded([&] { self->decode(std::nullopt); }); });
  }

  // Run by whoever set decoding_: a worker, or the reading thread, which
  // stops once the endpoint has an item for it or at its deadline.
  void decode(std::optional<Clock::time_point> reader) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (over_ || !room() || (reader && (!slots_.empty() || Clock::now() >= *reader))) {
          decoding_ = false;
          return;
        }
      }
      auto message = call_->take();
      if (!message) {
        auto end = call_->ended();
        if (!end) {
          {
            std::lock_guard lock(mutex_);
            decoding_ = false;
          }
          // A message may have come since take() found none: a large one
          // goes to a worker, the reader looks again itself for the rest.
          schedule();
          return;
        }
        if (end->failed) return finish(stream_error(end->text));
        return finish(Batch{});
      }
      const bool large = message->Length() >= kLargeMessage;
      Received received(*message);
      auto decoded = ipc::decode_flight_data_unchecked(decoder_, received.view());
      if (!decoded.ok()) {
        call_->cancel();
        return finish(stream_error(std::move(decoded).error().message));
      }
      if (!*decoded) continue;
      if ((*decoded)->num_rows() == 0) {
        // A batch without rows is checked and dropped here: it never takes
        // a place ahead of the reader nor wakes it, so a peer that sends
        // nothing else runs into the reader's time-out.
        auto empty = ipc::check(**std::move(decoded));
        if (!empty.ok()) {
          call_->cancel();
          return finish(stream_error(std::move(empty).error().message));
        }
        rowless_.saw(**empty);
        continue;
      }
      rowless_.saw_rows();
      const std::int64_t bytes = (*decoded)->buffer_bytes();
      if (!large) {
        auto batch = ipc::check(**std::move(decoded));
        const bool failed = !batch.ok();
        {
          std::lock_guard lock(mutex_);
          ++batches_;
          bytes_ += bytes;
          slots_.push_back(Slot{failed ? ResultItem(stream_error(std::move(batch).error().message))
                                       : ResultItem(std::move(batch).value()),
                                bytes, true});
          if (failed) over_ = true;
        }
        if (failed) call_->cancel();
        ready_.notify_all();
        progress_->moved();
        continue;
      }
      // The checks of an endpoint's large batches run side by side; the
      // reader still takes them in order.
      // The next body is most likely of this one's size; its block's pages
      // come from the kernel on another worker while this one is checked
      // and the next message arrives.
      asio::post(executor_, [body = (*decoded)->body_bytes()] { ipc::prepare_body(body); });
      std::uint64_t seq;
      {
        std::lock_guard lock(mutex_);
        ++batches_;
        bytes_ += bytes;
        seq = first_ + slots_.size();
        slots_.push_back(Slot{std::nullopt, bytes, true});
      }
      asio::post(executor_, [self = shared_from_this(), seq, unchecked = **std::move(decoded)]() mutable {
        self->guarded([&] { self->checked(seq, ipc::check(std::move(unchecked))); });
      });
    }
  }

  void checked(std::uint64_t seq, Result<Batch, ipc::Error> batch) {
    const bool failed = !batch.ok();
    {
      std::lock_guard lock(mutex_);
      auto& slot = slots_[seq - first_];
      slot.item =
          failed ? ResultItem(stream_error(std::move(batch).error().message)) : ResultItem(std::move(batch).value());
      if (failed) over_ = true;
    }
    if (failed) call_->cancel();
    ready_.notify_all();
    progress_->moved();
  }

  // The endpoint's last item: its end or an error.
  // Runs a step of the fetch on a worker or a grpc thread, neither of which
  // may be left with an exception: memory running out ends the fetch, and
  // its reader meets that as the endpoint's error.
  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      std::shared_ptr<StreamCall> call;
      {
        std::lock_guard lock(mutex_);
        exhausted_ = over_ = true;
        decoding_ = false;
        slots_.clear();  // what is held goes back, and nothing follows the error
        call = call_;
      }
      // The reader first: cancelling may wait on grpc's own state, which
      // an allocation that failed inside grpc can leave held.
      ready_.notify_all();
      progress_->moved();
      if (call) call->cancel();
    }
  }

  void finish(ResultItem last) {
    {
      std::lock_guard lock(mutex_);
      if (last.ok() && !*last) {
        if (auto empty = rowless_.at_end()) slots_.push_back(Slot{ResultItem(std::move(empty)), 0, false});
      }
      slots_.push_back(Slot{std::move(last), 0, false});
      over_ = true;
      decoding_ = false;
    }
    ready_.notify_all();
    progress_->moved();
  }

  ipc::PoolUse pool_use_;  // first: the decoder's blocks go back before it ends
  runtime::Executor executor_{runtime::executor()};
  std::shared_ptr<StreamCall> call_;  // cancelled when the fetch goes
  std::shared_ptr<Progress> progress_;
  ipc::MessageDecoder decoder_;  // used by whoever set decoding_, one at a time
  ipc::RowlessBatches rowless_;  // likewise

  std::mutex mutex_;
  std::condition_variable ready_;
  bool exhausted_ = false;  // memory ran out: the reader gets only that
  // The endpoint's items in order; a batch's slot is filled once it is checked.
  struct Slot {
    std::optional<ResultItem> item;
    std::int64_t bytes = 0;
    bool counted = false;  // a batch within the read-ahead budget
  };
  std::deque<Slot> slots_;
  std::uint64_t first_ = 0;  // the number of the front slot
  std::size_t batches_ = 0;
  std::int64_t bytes_ = 0;
  bool decoding_ = false;
  bool over_ = false;  // no more items will be made
};

// The FlightInfo messages of the listing, one per call.
class FlightInfos {
 public:
  FlightInfos(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}

  // Until take_ready() has its answer: a FlightInfo, the listing's end, or
  // the deadline. The coroutine is suspended meanwhile, so the scheduler's
  // thread is never held; the call's every notice must post `wake`.
  asio::awaitable<void> until_ready(Clock::time_point deadline, std::shared_ptr<runtime::Wakeup> wake) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([wake](const std::error_code& ec) {
      if (!ec) wake->post();
    });
    while (true) {
      wake->rearm();
      if (call_->has_message() || call_->ended() || Clock::now() >= deadline) break;
      co_await wake->wait();
    }
  }

  // The next FlightInfo for a reader, which waits for it on its own thread;
  // none at the listing's end.
  Result<std::optional<protocol::FlightInfo>, ResultError> next(Clock::time_point deadline) {
    (void)call_->wait_until(deadline);
    return take_ready();
  }

  // What until_ready() waited for, taken without waiting: the next
  // FlightInfo, none at the listing's end, or the time-out when neither is
  // there.
  Result<std::optional<protocol::FlightInfo>, ResultError> take_ready() {
    if (auto message = call_->take()) {
      auto info = grpc::decode_as<protocol::FlightInfo>(bytes_of(*message));
      if (!info.ok()) return stream_error(info.error().text());
      return std::optional<protocol::FlightInfo>(std::move(info).value());
    }
    if (auto end = call_->ended()) {
      if (end->failed) return stream_error(end->text);
      return std::optional<protocol::FlightInfo>();
    }
    call_->cancel();
    return stream_error(std::string(kReadTimedOut));
  }

 private:
  std::shared_ptr<StreamCall> call_;  // cancelled when the listing goes
};

// The endpoints of every listed flight in listing order, each endpoint's
// batches in turn, at most two DoGet calls open: the one being read and
// the next one.
class FlightBatchStream final : public ipc::ResultSource {
 public:
  FlightBatchStream(FlightChannel channel, std::unique_ptr<FlightInfos> listing, protocol::FlightInfo first)
      : channel_(std::move(channel)), listing_(std::move(listing)), info_(std::move(first)) {}

  ~FlightBatchStream() override {
    if (current_) current_->abandon();
    for (auto& fetch : ahead_) fetch->abandon();
    if (channel_.keep_for_next) channel_.keep_for_next(std::move(channel_.channel));
  }

  ResultItem next() override {
    // One wait bounded by the time-out, however many calls it spans.
    const auto deadline = timeouts::deadline_after<Clock>(channel_.timeout);
    while (true) {
      if (current_) {
        auto item = current_->next(deadline);
        if (!item.ok() || *item) return item;
        current_.reset();
      }
      KORVANE_TRY(bool opened, poll_endpoint_streams(deadline));
      if (!opened) return Batch{};
    }
  }

  // The same endpoints, the same two open at a time and the same order of
  // the batches; only the next endpoint's batches are taken as they come
  // rather than left to wait for the current one's end, so both transfers
  // run at full speed. Each wait for the current endpoint is bounded by the
  // time-out.
  Result<std::vector<Batch>, ResultError> collect(std::uint64_t rows) override {
    std::vector<Batch> kept;
    std::uint64_t held = 0;
    std::deque<ResultItem> early;  // the next endpoint's items, in its order
    auto deadline = timeouts::deadline_after<Clock>(channel_.timeout);
    // False once the item was the endpoint's end.
    auto keep = [&](ResultItem& item) -> Result<bool, ResultError> {
      if (!item.ok()) return err(std::move(item).error());
      if (!*item) return false;
      held += static_cast<std::uint64_t>((*item)->num_rows());
      kept.push_back(*std::move(item));
      return true;
    };
    while (held < rows) {
      if (!current_) {
        KORVANE_TRY(bool opened, poll_endpoint_streams(deadline));
        if (!opened) return kept;
        deadline = timeouts::deadline_after<Clock>(channel_.timeout);
        bool going = true;
        while (going && !early.empty()) {
          KORVANE_TRY(going, keep(early.front()));
          early.pop_front();
        }
        early.clear();
        if (!going) current_.reset();
        continue;
      }
      const auto seen = progress_->seen();
      bool moved = false;
      while (current_ && held < rows) {
        auto item = current_->poll(deadline);
        if (!item) break;
        moved = true;
        KORVANE_TRY(bool going, keep(*item));
        if (!going) current_.reset();
      }
      if (moved) deadline = timeouts::deadline_after<Clock>(channel_.timeout);
      if (held >= rows) break;
      // Whether or not the current endpoint gave something: while it keeps
      // coming, the next one would otherwise stop at its read-ahead bound.
      if (!ahead_.empty() && (early.empty() || (early.back().ok() && *early.back()))) {
        while (auto item = ahead_.front()->poll(deadline)) {
          const bool last = !item->ok() || !**item;
          early.push_back(std::move(*item));
          moved = true;
          if (last) break;
        }
      }
      // Past the deadline, what moves is no batch: rowless ones.
      if (!moved && (Clock::now() >= deadline || !progress_->wait_past(seen, deadline)))
        return stream_error(std::string(kReadTimedOut));
    }
    return kept;
  }

 private:
  // Makes the next endpoint the current one, first starting fetches until
  // kMaxOpenFetches are open or the endpoints run out. False once every
  // endpoint has been read, the server having been told to shut down.
  Result<bool, ResultError> poll_endpoint_streams(Clock::time_point deadline) {
    while (ahead_.size() < kMaxOpenFetches) {
      KORVANE_TRY(auto ticket, next_endpoint_fetch(deadline));
      if (!ticket) break;
      ahead_.push_back(EndpointFetch::do_get(channel_, std::move(*ticket), progress_));
    }
    if (ahead_.empty()) {
      shutdown_flight_server();
      return false;
    }
    current_ = std::move(ahead_.front());
    ahead_.pop_front();
    return true;
  }

  // The next endpoint's ticket; none once the listing has run out.
  Result<std::optional<std::string>, ResultError> next_endpoint_fetch(Clock::time_point deadline) {
    while (true) {
      if (info_) {
        auto& endpoints = info_->endpoint;
        while (next_endpoint_ < endpoints.size()) {
          auto& ticket = endpoints[next_endpoint_++].ticket;
          if (ticket && !ticket->ticket.empty()) return std::optional<std::string>(std::move(ticket->ticket));
        }
        info_.reset();
      }
      if (!listing_) return std::optional<std::string>();
      KORVANE_TRY(auto info, listing_->next(deadline));
      if (!info) {
        listing_.reset();
        continue;
      }
      info_ = std::move(info);
      next_endpoint_ = 0;
    }
  }

  // The runner keeps its server up until told that the result has been read;
  // a failure here leaves nothing for the reader to do, so it is dropped.
  void shutdown_flight_server() {
    if (shut_down_) return;
    shut_down_ = true;
    protocol::Action action;
    action.type = "shutdown";
    const auto deadline = timeouts::deadline_after<Clock>(channel_.timeout);
    auto call = StreamCall::start(channel_, "DoAction", grpc::encode(action), nullptr, deadline);
    while (call->wait_until(deadline)) {
      if (call->take()) continue;
      if (call->ended()) return;
    }
    call->cancel();
  }

  FlightChannel channel_;
  std::unique_ptr<FlightInfos> listing_;
  std::optional<protocol::FlightInfo> info_;
  std::size_t next_endpoint_ = 0;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::deque<std::shared_ptr<EndpointFetch>> ahead_;
  std::shared_ptr<EndpointFetch> current_;
  bool shut_down_ = false;
};

}  // namespace

std::string flight_endpoint_url(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  return "https://" + std::string(endpoint);
}

std::string list_criteria(std::optional<std::uint64_t> max_rows) {
  return "{\"max_rows\":" + (max_rows ? std::to_string(*max_rows) : std::string("null")) + "}";
}

asio::awaitable<Result<ipc::QueryResult, Error>> fetch_query_results(FetchOptions options) {
  const std::string url = flight_endpoint_url(options.endpoint);
  auto target = grpc::read_channel_url(url, grpc::SchemeCase::Exact);
  if (!target) co_return err(Error{Error::Kind::InvalidEndpoint, "invalid flight endpoint: " + url});
  if (!grpc::printable_ascii_only(options.token)) co_return fetch_failed();

  FlightChannel channel = make_channel(*target, options);
  protocol::Criteria criteria;
  criteria.expression = list_criteria(options.max_rows);
  const auto deadline = timeouts::deadline_after<Clock>(options.timeout);
  // The notices outlive the opening: the listing's later items are waited
  // for by the reader, and find nobody waiting here.
  auto wake = std::make_shared<runtime::Wakeup>();
  auto call = StreamCall::start(channel, "ListFlights", grpc::encode(criteria), [wake] { wake->post(); }, deadline);
  opening_step();
  auto listing = std::make_unique<FlightInfos>(std::move(call));
  co_await listing->until_ready(deadline, wake);
  auto first = listing->take_ready();
  if (!first.ok() || !*first) co_return fetch_failed();
  auto schema = ipc::decode_schema((*first)->schema);
  if (!schema.ok()) co_return fetch_failed();

  auto source = std::make_unique<FlightBatchStream>(std::move(channel), std::move(listing), **std::move(first));
  co_return ipc::QueryResult{*std::move(schema), ipc::ResultStream(std::move(source), options.max_rows)};
}

}  // namespace korvane::flight
