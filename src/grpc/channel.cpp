#include "grpc/channel.h"

#include <absl/base/internal/sysinfo.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/tls/roots.h"
#include "grpc/channel_internal.h"
#include "grpc/target.h"

namespace korvane::grpc {

namespace channel_detail {

namespace {

// grpc core names a missing grpc-status after a non-200 answer this way.
std::optional<std::string> http_status_message(const std::string& message) {
  static constexpr std::string_view kPrefix = "Received http2 header with status: ";
  if (message.rfind(kPrefix, 0) != 0) return std::nullopt;
  return fmt::format("grpc-status header missing, mapped from HTTP status code {}", message.substr(kPrefix.size()));
}

// grpc core refuses a response message over the receive limit in these words.
std::optional<std::size_t> oversized_message(const ::grpc::Status& s) {
  static constexpr std::string_view kPrefix = "Received message larger than max (";
  if (s.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  const std::string& message = s.error_message();
  if (message.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::size_t found = 0;
  auto digits = std::string_view(message).substr(kPrefix.size());
  if (digits.empty() || !ascii::is_digit(digits.front())) return std::nullopt;
  for (char c : digits) {
    if (!ascii::is_digit(c)) break;
    found = found * 10 + static_cast<std::size_t>(c - '0');
  }
  return found;
}

}  // namespace

Metadata collect(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md, Metadata out) {
  for (const auto& [k, v] : md) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

std::string message_bytes(const ::grpc::ByteBuffer& buffer) {
  ::grpc::Slice slice;
  if (buffer.TrySingleSlice(&slice).ok() || buffer.DumpToSingleSlice(&slice).ok()) {
    return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return {};
}

GrpcStatus call_failure(const ::grpc::Status& s, Metadata head, ::grpc::ClientContext& context) {
  if (auto found = oversized_message(s)) {
    return GrpcStatus{Code::OutOfRange,
                      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                  *found, kMaxResponseMessage),
                      std::move(head),
                      {}};
  }
  GrpcStatus st{static_cast<Code>(s.error_code()),
                s.error_message(),
                collect(context.GetServerTrailingMetadata(), std::move(head)),
                {}};
  if (auto mapped = http_status_message(st.message)) st.message = *mapped;
  return st;
}

}  // namespace channel_detail

namespace {

class AuthInterceptor : public ::grpc::experimental::Interceptor {
 public:
  explicit AuthInterceptor(std::shared_ptr<const std::optional<std::string>> bearer) : bearer_(std::move(bearer)) {}

  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    using ::grpc::experimental::InterceptionHookPoints;
    if (*bearer_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      md->erase("authorization");
      md->emplace("authorization", **bearer_);
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const std::optional<std::string>> bearer_;
};

class AuthInterceptorFactory : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit AuthInterceptorFactory(std::shared_ptr<const std::optional<std::string>> bearer)
      : bearer_(std::move(bearer)) {}
  ::grpc::experimental::Interceptor* CreateClientInterceptor(::grpc::experimental::ClientRpcInfo*) override {
    return new AuthInterceptor(bearer_);
  }

 private:
  std::shared_ptr<const std::optional<std::string>> bearer_;
};

}  // namespace

std::string grpc_timeout(std::chrono::seconds d) {
  // The finest unit whose count fits the header's eight digits, truncated.
  constexpr __int128 kMax = 99'999'999;
  const __int128 s = std::max<std::int64_t>(d.count(), 0);
  const std::pair<__int128, char> units[] = {
      {s * 1'000'000'000, 'n'}, {s * 1'000'000, 'u'}, {s * 1'000, 'm'}, {s, 'S'}, {s / 60, 'M'}, {s / 3600, 'H'}};
  for (const auto& [count, unit] : units) {
    if (count <= kMax) return fmt::format("{}{}", static_cast<std::int64_t>(count), unit);
  }
  // Beyond what the header can say: the longest deadline it can.
  return fmt::format("{}H", static_cast<std::int64_t>(kMax));
}

std::optional<std::string> bearer_value(const std::optional<std::string>& api_key) {
  if (!api_key) return std::nullopt;
  std::string value = fmt::format("Bearer {}", *api_key);
  if (!printable_ascii_only(value)) return std::nullopt;
  return value;
}

namespace {

// grpc tears its shared machinery down when the last channel using it goes
// and builds it again for the next; tearing down joins grpc's own threads,
// which a forked child does not have, so a child that drops its copy of a
// client would hang. This channel, never dropped, keeps it up for the process.
const std::shared_ptr<::grpc::Channel>& keeper_channel() {
  static const auto* keeper =
      new std::shared_ptr<::grpc::Channel>(::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()));
  return *keeper;
}

// grpc++ 1.51 runs callback calls on one process-wide completion queue that
// it shuts down when its last user goes and starts again for the next one;
// a channel made while the old queue is still shutting down can crash the
// process in grpc core. Once the keeper channel has used the queue, it is
// never shut down. The queue's threads poll every connection of the process,
// and answers they read reach the waiting thread only through one more
// wake-up, so the queue is started at the first call that needs it, not with
// the first channel. The channel takes its hold on the queue as the call is
// made, before UnaryCall returns, so nothing waits for the call's end: a
// coroutine that makes the first callback call goes on at once.
// Whether `count` threads can run at once, each made and joined again: a
// pids cgroup or RLIMIT_NPROC refuses them as it would refuse grpc's.
bool threads_can_start(unsigned count) {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> made;
  bool ok = true;
  try {
    made.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      made.emplace_back([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return go; });
      });
    }
  } catch (const std::system_error&) {
    ok = false;
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  for (auto& t : made) t.join();
  return ok;
}

bool keep_callback_queue_alive() {
  static std::mutex mutex;
  static std::atomic<bool> kept{false};
  if (kept.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mutex);
  if (kept.load(std::memory_order_relaxed)) return true;
  // As many as grpc 1.51 starts for the queue: half the configured
  // processors, 2 to 16.
  const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
  const unsigned nexting = static_cast<unsigned>(std::clamp<long>(processors / 2, 2, 16));
  if (!threads_can_start(nexting)) return false;
  // Never freed, as the keeper channel: destroyed by the exit's handlers,
  // the context would run grpc's call teardown, also in a forked child,
  // where it waits for ever on a lock a thread of the parent's held.
  struct KeeperCall {
    ::grpc::ClientContext context;
    ::grpc::ByteBuffer request, response;
  };
  static KeeperCall* const call = new KeeperCall;
  ::grpc::Slice empty("");
  call->request = ::grpc::ByteBuffer(&empty, 1);
  // A deadline already past: the call ends at once without connecting.
  call->context.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  ::grpc::GenericStub stub(keeper_channel());
  stub.UnaryCall(&call->context, "/keep.Alive/Call", ::grpc::StubOptions(), &call->request, &call->response,
                 [](::grpc::Status) {});
  kept.store(true, std::memory_order_release);
  return true;
}

// The first contended absl::Mutex of the process reads the CPU's nominal
// frequency from /sys, which may fail with ENOENT and leave that in errno.
// grpc 1.51 reads errno for a connect() in progress only after taking such
// a mutex, so a first connection made while other threads start theirs
// could fail with "No such file or directory". Read once, before any
// channel exists, the later mutexes leave errno alone.
void settle_system_info() {
  static const bool settled = [] {
    (void)absl::base_internal::NumCPUs();
    (void)absl::base_internal::NominalCPUFrequency();
    return true;
  }();
  (void)settled;
}

constexpr std::string_view kGrpcCoreTarget = "grpc";

log::Level facade_level(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return log::Level::Debug;
    case GPR_LOG_SEVERITY_INFO: return log::Level::Info;
    case GPR_LOG_SEVERITY_ERROR: break;
  }
  return log::Level::Error;
}

// grpc core calls this on whichever thread logs, often with locks of its
// own held, while a Python handler would need the interpreter lock, which a
// thread dropping a channel may hold while it waits for those same locks.
// So the record is only queued here, and handled by a thread that holds the
// interpreter lock and no lock of grpc's.
void forward_grpc_core_log(gpr_log_func_args* args) {
  std::string_view message = args->message != nullptr ? args->message : "";
  std::string_view file = args->file != nullptr ? args->file : "";
  // grpc aborts the process right after a failed assertion, before any
  // worker could pass the record on; this one line keeps grpc's own road.
  if (message.starts_with("assertion failed: ")) {
    std::fprintf(stderr, "%.*s:%d] %.*s\n", static_cast<int>(file.size()), file.data(), args->line,
                 static_cast<int>(message.size()), message.data());
    return;
  }
  log::Level level = facade_level(args->severity);
  log::dispatch(log::Record{level,
                            kGrpcCoreTarget,
                            message,
                            {},
                            file,
                            static_cast<std::uint32_t>(std::max(args->line, 0)),
                            /*may_wait=*/false});
}

// grpc core's diagnostics ("Handshake failed ...") would go straight to the
// user's stderr; they are log records of their own target instead. Set
// before grpc is first brought up, so that none of its lines escapes.
void route_grpc_core_logs() {
  static const bool routed = [] {
    gpr_set_log_function(&forward_grpc_core_log);
    return true;
  }();
  (void)routed;
}

}  // namespace

bool prepare_callback_calls() {
  route_grpc_core_logs();
  settle_system_info();
  (void)keeper_channel();
  return keep_callback_queue_alive();
}

namespace channel_detail {

bool callback_calls_ready() { return keep_callback_queue_alive(); }

GrpcStatus no_callback_threads() {
  return GrpcStatus{Code::Unavailable, "no thread could be started for grpc's callback calls", {}, {}};
}

}  // namespace channel_detail

const std::shared_ptr<::grpc::Channel>& JobServiceClient::channel() const {
  (void)keep_callback_queue_alive();
  return channel_;
}

Result<JobServiceClient, ChannelError> new_job_service_client(const ChannelSettings& settings) {
  route_grpc_core_logs();
  settle_system_info();
  (void)keeper_channel();
  auto target = read_channel_url(settings.endpoint, SchemeCase::Any);
  if (!target) return err(ChannelError{"transport error"});
  std::shared_ptr<::grpc::ChannelCredentials> credentials = ::grpc::InsecureChannelCredentials();
  if (target->tls) {
    auto roots = tls::trusted_roots(settings.transport.roots);
    if (roots->pem().empty()) return err(ChannelError{"transport error"});
    credentials = channel_credentials(*target, *roots);
  }
  if (!printable_ascii_only(settings.transport.user_agent))
    return err(ChannelError{"user agent is not a valid header value"});

  ::grpc::ChannelArguments args;
  args.SetUserAgentPrefix(settings.transport.user_agent);
  resend_only_unseen_calls(args);
  // grpc core holds the response limit; its refusal is mapped in finish().
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, static_cast<int>(kMaxResponseMessage));
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per client
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);

  auto bearer = std::make_shared<const std::optional<std::string>>(bearer_value(settings.api_key));
  if (!*bearer) KORVANE_WARN("korvane::grpc", "API key missing or not ASCII");

  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<AuthInterceptorFactory>(bearer));

  JobServiceClient client;
  client.channel_ = ::grpc::experimental::CreateCustomChannelWithInterceptors(target->address, credentials, args,
                                                                              std::move(interceptors));
  channel_detail::watch_connection(client.channel_);
  client.bearer_ = std::move(bearer);
  client.timeout_ = settings.transport.timeout;
  return client;
}

}  // namespace korvane::grpc
