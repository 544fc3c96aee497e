#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/process.h"
#include "core/runtime.h"
#include "flight/call_internal.h"
#include "flight/opening_fault.h"
#include "grpc/status.h"

namespace korvane::flight::detail {

namespace {
constexpr std::string_view kService = "/arrow.flight.protocol.FlightService/";
constexpr std::string_view kOutOfMemory = "out of memory";
std::atomic<void (*)()> g_opening_fault{nullptr};
}  // namespace

void opening_step() {
  if (auto fault = g_opening_fault.load(std::memory_order_relaxed)) fault();
}

void set_opening_fault(void (*fault)()) { g_opening_fault.store(fault, std::memory_order_relaxed); }

std::shared_ptr<StreamCall> StreamCall::start(const FlightChannel& channel, std::string_view method,
                                              std::string request, Notify notify, Clock::time_point head_deadline,
                                              ReadAhead ahead) {
  // Every step that can fail comes before grpc is given the call: a failure
  // there leaves a call that nothing refers to, freed with its last handle.
  opening_step();
  auto call = std::make_shared<StreamCall>(std::move(notify), ahead);
  opening_step();
  // One header, the bearer token: nothing else of ours goes to the server.
  call->context_.AddMetadata("authorization", channel.authorization);
  opening_step();
  ::grpc::Slice slice(request.data(), request.size());
  call->request_ = ::grpc::ByteBuffer(&slice, 1);
  opening_step();
  const std::string name = std::string(kService) + std::string(method);
  opening_step();
  // What the owners share: the last of them to let go cancels the call.
  // Should making it fail, cancel() finds the call not started and only
  // marks it.
  std::shared_ptr<StreamCall> handle(call.get(), [call](StreamCall*) { call->cancel(); });
  opening_step();
  {
    std::lock_guard lock(call->mutex_);
    call->head_timer_ = std::make_unique<asio::steady_timer>(runtime::executor(), head_deadline);
    call->head_timer_->async_wait([weak = std::weak_ptr<StreamCall>(call)](const std::error_code& ec) {
      if (ec) return;
      if (auto alive = weak.lock()) alive->expire();
    });
  }
  opening_step();
  ::grpc::GenericStub stub(channel.channel);
  stub.PrepareBidiStreamingCall(&call->context_, name, ::grpc::StubOptions(), call.get());
  // From here on nothing fails: grpc holds the call until OnDone.
  {
    std::lock_guard lock(call->mutex_);
    call->reading_ = true;
    call->started_ = true;
  }
  // One request, then the half-close: the call is server-streaming.
  call->StartWriteLast(&call->request_, ::grpc::WriteOptions());
  call->StartRead(&call->incoming_);
  // Later reads start outside grpc's reactions, which grpc++ allows only
  // under a hold.
  call->AddHold();
  call->self_ = call;
  call->StartCall();
  return handle;
}

bool StreamCall::want_read() {
  if (reading_ || reads_over_ || cancelled_) return false;
  if (!queue_.empty() && (queue_.size() >= ahead_.messages || queued_bytes_ >= ahead_.bytes)) return false;
  reading_ = true;
  return true;
}

void StreamCall::start_read() { StartRead(&incoming_); }

void StreamCall::release_hold() {
  if (!hold_released_.exchange(true)) RemoveHold();
}

std::optional<::grpc::ByteBuffer> StreamCall::take() {
  std::unique_lock lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ::grpc::ByteBuffer message;
  message.Swap(&queue_.front());
  queue_.pop_front();
  const std::size_t size = message.Length();
  queued_bytes_ -= size;
  if (size >= ahead_.large) --queued_large_;
  const bool read = want_read();
  lock.unlock();
  if (read) start_read();
  return message;
}

bool StreamCall::has_message() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

bool StreamCall::has_large() {
  std::lock_guard lock(mutex_);
  return queued_large_ > 0;
}

std::optional<CallEnd> StreamCall::ended() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) return std::nullopt;
  return end_;
}

bool StreamCall::wait_until(Clock::time_point deadline) {
  process::LibraryWait waiting;
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || end_.has_value(); });
}

void StreamCall::cancel() {
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Never given to grpc: there is no call to cancel, nor a hold.
    if (!started_) return;
    queue_.clear();
    queued_bytes_ = 0;
    queued_large_ = 0;
    release = !reading_;
  }
  context_.TryCancel();
  if (release) release_hold();
}

void StreamCall::expire() {
  {
    std::lock_guard lock(mutex_);
    if (head_ || end_) return;
    timed_out_ = true;
  }
  context_.TryCancel();
}

void StreamCall::OnReadInitialMetadataDone(bool) {
  std::lock_guard lock(mutex_);
  head_ = true;
  if (head_timer_) head_timer_->cancel();
}

void StreamCall::OnReadDone(bool ok) {
  bool read = false, release = false, arrived = false, exhausted = false;
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (!ok) {
      // The status follows in OnDone.
      reads_over_ = true;
      release = true;
    } else if (cancelled_) {
      release = true;
    } else {
      try {
        queue_.emplace_back();
        queue_.back().Swap(&incoming_);
        const std::size_t size = queue_.back().Length();
        queued_bytes_ += size;
        if (size >= ahead_.large) ++queued_large_;
        arrived = true;
        read = want_read();
      } catch (const std::bad_alloc&) {
        // No exception may go into grpc: the call ends, and its end says why.
        out_of_memory_ = exhausted = true;
        reads_over_ = true;
        release = true;
      }
    }
  }
  if (exhausted) context_.TryCancel();
  if (release) return release_hold();
  if (read) start_read();
  if (arrived) {
    changed_.notify_all();
    if (notify_) notify_();
  }
}

void StreamCall::OnDone(const ::grpc::Status& status) {
  CallEnd end;
  {
    std::lock_guard lock(mutex_);
    if (head_timer_) head_timer_->cancel();
    try {
      if (out_of_memory_) {
        end = {true, std::string(kOutOfMemory)};
      } else if (timed_out_) {
        end = {true, grpc::status_text({grpc::Code::DeadlineExceeded, "no answer within the query time-out", {}, {}})};
      } else if (!status.ok()) {
        end = {true, grpc::status_text({static_cast<grpc::Code>(status.error_code()), status.error_message(), {}, {}})};
      }
    } catch (const std::bad_alloc&) {
      end = {true, std::string(kOutOfMemory)};  // short enough to need no memory of its own
    }
    end_ = std::move(end);
  }
  changed_.notify_all();
  if (notify_) notify_();
  // The last thing: this may free the call.
  auto self = std::move(self_);
}

}  // namespace korvane::flight::detail
