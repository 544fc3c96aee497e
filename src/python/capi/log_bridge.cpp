#include "python/capi/log_bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/thread_exit.h"
#include "python/capi/class_def.h"
#include "python/capi/gil.h"

namespace korvane::python {
namespace {

using log::Level;

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
    case Level::Off: break;
  }
  return 0;
}

// A record taken out of the facade's views, to be handled later.
struct QueuedRecord {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file;
  std::uint32_t line;
  std::uint64_t dropped_before = 0;  // records lost just before this one

  explicit QueuedRecord(const log::Record& r)
      : level(r.level), target(r.target), message(r.message), file(r.file), line(r.line) {
    fields.reserve(r.fields.size());
    for (const auto& f : r.fields) fields.emplace_back(std::string(f.name), f.value);
  }
  QueuedRecord(Level level, std::string_view target, std::string message)
      : level(level), target(target), message(std::move(message)), line(0) {}
};

// The records of threads that must never wait for the interpreter lock or
// a Python handler. Bounded, so that a handler slower than they log costs
// records, never memory or time on those threads; the loss is told in its
// place in the order, naming `writers`.
class RecordQueue {
 public:
  static constexpr size_t kCapacity = 256;

  explicit RecordQueue(std::string_view writers) : writers_(writers) {}

  void push(const log::Record& record) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (records_.size() >= kCapacity) {
        ++dropped_;
      } else {
        try {
          records_.emplace_back(record).dropped_before = std::exchange(dropped_, 0);
        } catch (const std::bad_alloc&) {
          ++dropped_;
        }
      }
      has_records_.store(true, std::memory_order_release);
    }
    arrived_.notify_one();
  }

  bool has_records() const noexcept { return has_records_.load(std::memory_order_acquire); }

  void wait_for_records() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !records_.empty() || dropped_ > 0; });
  }

  std::string_view writers() const noexcept { return writers_; }

  // The oldest record; when none is left, a last one for records lost since
  // the newest was queued.
  std::optional<QueuedRecord> pop() {
    std::lock_guard lock(mutex_);
    std::optional<QueuedRecord> next;
    if (!records_.empty()) {
      next.emplace(std::move(records_.front()));
      records_.pop_front();
    } else if (dropped_ > 0) {
      next.emplace(Level::Off, "", "");
      next->dropped_before = std::exchange(dropped_, 0);
    }
    has_records_.store(!records_.empty() || dropped_ > 0, std::memory_order_release);
    return next;
  }

 private:
  std::string_view writers_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<QueuedRecord> records_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;         // guarded by mutex_
  std::atomic<bool> has_records_{false};
};

QueuedRecord drop_notice(std::uint64_t dropped, std::string_view writers) {
  return QueuedRecord(
      Level::Warn, "korvane::log",
      fmt::format("{} log records of {} were dropped: logging handled them more slowly than they were logged", dropped,
                  writers));
}

// Records handed to logging per hold of the interpreter lock by the bridge's
// own thread, so that the application's threads get their turns.
constexpr int kRecordsPerHold = 4;

thread_local bool t_draining = false;

struct CacheEntry {
  PyObject* logger;  // kept for the process
  Level most_verbose_enabled;
};

// One immutable map behind an atomically replaced handle: readers never
// wait. Two additions racing may lose one; that target is cached next time.
using Cache = std::map<std::string, CacheEntry, std::less<>>;

class LogBridge final : public log::Sink {
 public:
  LogBridge() : cache_(std::make_shared<const Cache>()) {}

  void add_filter(std::string prefix, Level level) { filters_.emplace_back(std::move(prefix), level); }

  Level filter_level() const {
    Level most = top_;
    for (const auto& [prefix, level] : filters_) most = std::max(most, level);
    return most;
  }

  bool enabled(Level level, std::string_view target) const override {
    auto cache = cache_.load(std::memory_order_acquire);
    if (auto it = cache->find(target); it != cache->end()) {
      if (level > it->second.most_verbose_enabled) return false;
    }
    return level <= level_for(target);
  }

  // An application's thread forwards its own records at once. The runtime's
  // workers and grpc's callback threads queue theirs for the application's
  // threads (see drain_waited). grpc core's lines, many per call when its
  // tracing is on and logged inside its own locks, are queued for the
  // bridge's own thread, so that no call pays for their handlers.
  KORVANE_CATCHES_FORCED_UNWIND void log(const log::Record& record) override {
    if (!record.may_wait || !is_caller_thread()) {
      if (runtime::is_forked_child()) return;  // the queues are the parent's
      if (record.may_wait) {
        waited_.push(record);
      } else {
        start_own_thread();
        unwaited_.push(record);
      }
      return;
    }
    if (Py_IsFinalizing()) return;
    PyGILState_STATE gil = ensure_lock();
    {
      ThreadScope scope;
      PyObject* pending = PyErr_GetRaisedException();
      try {
        forward(record);
      } catch (const abi::__forced_unwind&) {
        // A handler ended by the exiting interpreter, under whatever the
        // logging code holds.
        park_exiting_thread();
      }
      discard_raised_exception();  // a failing handler never stops the operation
      PyErr_SetRaisedException(pending);
    }
    release_lock(gil);
  }

  // Called by an application's thread with the lock held: every record
  // queued before it is handed over before the thread goes on.
  void drain_waited() noexcept { drain(waited_, -1); }

 private:
  // One record at a time, so that threads draining side by side take them
  // in order; a handler that calls back into the module drains nothing.
  KORVANE_CATCHES_FORCED_UNWIND void drain(RecordQueue& queue, int at_most) noexcept {
    // A forked child's copy holds the parent's records, and its mutex may
    // have been held by a thread that the child does not have.
    if (!queue.has_records() || t_draining || Py_IsFinalizing() || runtime::is_forked_child()) return;
    t_draining = true;
    PyObject* pending = PyErr_GetRaisedException();
    try {
      for (int n = 0; n != at_most; ++n) {
        std::optional<QueuedRecord> next = queue.pop();
        if (!next) break;
        if (next->dropped_before > 0) forward_queued(drop_notice(next->dropped_before, queue.writers()));
        if (next->level != Level::Off) forward_queued(*next);
        if (Py_IsFinalizing()) break;
      }
    } catch (const abi::__forced_unwind&) {
      park_exiting_thread();
    } catch (const std::exception&) {
      // A record that could not be copied out is lost; the rest wait.
    }
    discard_raised_exception();
    PyErr_SetRaisedException(pending);
    t_draining = false;
  }

  // Started by the first record for it and never joined: it sleeps on the
  // queue, takes the lock for a run of records, and ends with the
  // interpreter (parked, if the exit catches it asking for the lock or in a
  // handler).
  void start_own_thread() noexcept {
    if (own_thread_started_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(own_thread_mutex_);
    if (own_thread_started_.load(std::memory_order_relaxed)) return;
    try {
      std::thread([this] { run_own_thread(); }).detach();
      own_thread_started_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // No thread for now (a thread limit): its records stay queued, the
      // first ones, then dropped, and a later record tries again.
    }
  }

  // One thread state for the thread's life, made at its first hold and never
  // cleared: clearing one runs Python code (the finalisers of its
  // threading.local values, which end logging's thread object for it), and
  // the exiting interpreter ends a thread there as anywhere it runs Python
  // code, under this noexcept frame. Between holds the lock is given back
  // with the state kept, which takes no lock and runs nothing.
  void run_own_thread() noexcept {
    PyThreadState* state = nullptr;
    for (;;) {
      try {
        unwaited_.wait_for_records();
      } catch (const std::system_error&) {
        return;
      }
      if (!Py_IsInitialized() || Py_IsFinalizing()) return;
      if (state == nullptr) ensure_lock();
      else take_lock_back(state);
      {
        ThreadScope scope;
        drain(unwaited_, kRecordsPerHold);
      }
      state = PyEval_SaveThread();
    }
  }

  // The filter whose prefix is the longest run of whole leading "::" segments.
  Level level_for(std::string_view target) const {
    Level found = top_;
    size_t best = 0;
    for (const auto& [prefix, level] : filters_) {
      bool matches = target.size() >= prefix.size() && target.compare(0, prefix.size(), prefix) == 0 &&
                     (target.size() == prefix.size() || target.compare(prefix.size(), 2, "::") == 0);
      if (matches && prefix.size() >= best) {
        best = prefix.size();
        found = level;
      }
    }
    return found;
  }

  static std::string message_text(const log::Record& record) {
    std::string text(record.message);
    for (const auto& field : record.fields) {
      if (!text.empty()) text += ' ';
      text.append(field.name);
      text += '=';
      text += field.value;
    }
    return text;
  }

  static std::string logger_name(std::string_view target) {
    std::string name;
    for (size_t i = 0; i < target.size(); ++i) {
      if (target.compare(i, 2, "::") == 0) {
        name += '.';
        ++i;
      } else {
        name += target[i];
      }
    }
    return name;
  }

  static bool is_enabled_for(PyObject* logger, int level) {
    PyObj answer = PyObj::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
    if (!answer) return false;
    return PyObject_IsTrue(answer.get()) == 1;
  }

  static Level most_verbose_enabled(PyObject* logger) {
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      PyObj answer = PyObj::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level)));
      if (!answer) {
        discard_raised_exception();
        return Level::Trace;
      }
      int truth = PyObject_IsTrue(answer.get());
      if (truth < 0) {
        discard_raised_exception();
        return Level::Trace;
      }
      if (truth == 1) return level;
    }
    return Level::Off;
  }

  void forward_queued(const QueuedRecord& queued) {
    std::vector<log::Field> fields;
    fields.reserve(queued.fields.size());
    for (const auto& [name, value] : queued.fields) fields.push_back(log::Field{name, value});
    forward(log::Record{queued.level, queued.target, queued.message, fields, queued.file, queued.line});
    discard_raised_exception();
  }

  void forward(const log::Record& record) {
    std::string name = logger_name(record.target);
    auto cache = cache_.load(std::memory_order_acquire);
    auto cached = cache->find(record.target);
    PyObject* logger = nullptr;
    PyObj fresh;
    if (cached != cache->end()) {
      logger = cached->second.logger;
    } else {
      PyObject* logging = logging_module();
      if (!logging) return;
      fresh = PyObj::steal(
          PyObject_CallMethod(logging, "getLogger", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!fresh) return;
      logger = fresh.get();
    }

    int level = python_level(record.level);
    if (is_enabled_for(logger, level)) {
      std::string text = message_text(record);
      PyObj path = record.file.empty() ? PyObj::borrow(Py_None)
                                       : PyObj::steal(PyUnicode_DecodeFSDefaultAndSize(
                                             record.file.data(), static_cast<Py_ssize_t>(record.file.size())));
      PyObj msg = PyObj::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      PyObj args = PyObj::steal(PyTuple_New(0));
      if (path && msg && args) {
        // An empty argument tuple: logging never %-formats the message.
        PyObj log_record = PyObj::steal(PyObject_CallMethod(
            logger, "makeRecord", "s#iOIOOOOO", name.data(), static_cast<Py_ssize_t>(name.size()), level, path.get(),
            static_cast<unsigned int>(record.line), msg.get(), args.get(), Py_None, Py_None, Py_None));
        if (log_record) PyObj::steal(PyObject_CallMethod(logger, "handle", "O", log_record.get()));
      }
    }
    discard_raised_exception();

    if (cached == cache->end()) {
      auto next = std::make_shared<Cache>(*cache);
      Level enabled = most_verbose_enabled(logger);
      next->emplace(record.target, CacheEntry{fresh.release(), enabled});
      cache_.store(std::move(next), std::memory_order_release);
    }
  }

  // logging, with the modules it brings (re, traceback, threading), took
  // 16 ms of a 27 ms `import korvane`; a process that never logs never
  // needs it, so the first record to forward imports it. Called with the
  // lock held; an import may hand the lock to another thread, which may
  // import it too and get the same module.
  PyObject* logging_module() {
    if (PyObject* known = logging_.load(std::memory_order_acquire)) return known;
    PyObject* imported = PyImport_ImportModule("logging");
    if (!imported) return nullptr;
    PyObject* expected = nullptr;
    if (!logging_.compare_exchange_strong(expected, imported, std::memory_order_acq_rel)) {
      Py_DECREF(imported);
      return expected;
    }
    return imported;  // kept for the process
  }

  std::atomic<PyObject*> logging_{nullptr};
  Level top_ = Level::Debug;
  std::vector<std::pair<std::string, Level>> filters_;
  std::atomic<std::shared_ptr<const Cache>> cache_;
  RecordQueue waited_{"the runtime's workers and grpc's threads"};
  RecordQueue unwaited_{"grpc core"};
  std::mutex own_thread_mutex_;
  std::atomic<bool> own_thread_started_{false};
};

// The installed bridge; it lives until the process ends.
std::atomic<LogBridge*> g_bridge{nullptr};

}  // namespace

PyStatus install_log_bridge() {
  auto bridge = std::make_unique<LogBridge>();
  bridge->add_filter("korvane", Level::Trace);
  Level max = bridge->filter_level();
  LogBridge* installed = bridge.get();
  if (log::install_sink(std::move(bridge))) {
    g_bridge.store(installed, std::memory_order_release);
    log::set_max_level(max);
  }
  return {};
}

void drain_queued_log_records() noexcept {
  if (LogBridge* bridge = g_bridge.load(std::memory_order_acquire)) bridge->drain_waited();
}

}  // namespace korvane::python
