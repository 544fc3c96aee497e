#include "python/capi/log_bridge.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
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

struct CacheEntry {
  PyObject* logger;  // kept for the process
  Level most_verbose_enabled;
};

// One immutable map behind an atomically replaced handle: readers never
// wait. Two additions racing may lose one; that target is cached next time.
using Cache = std::map<std::string, CacheEntry, std::less<>>;

class LogBridge final : public log::Sink {
 public:
  explicit LogBridge(PyObject* logging) : logging_(logging), cache_(std::make_shared<const Cache>()) {}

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

  void log(const log::Record& record) override {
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
      if (PyErr_Occurred()) PyErr_Clear();  // a failing handler never stops the operation
      PyErr_SetRaisedException(pending);
    }
    PyGILState_Release(gil);
  }

 private:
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
        PyErr_Clear();
        return Level::Trace;
      }
      int truth = PyObject_IsTrue(answer.get());
      if (truth < 0) {
        PyErr_Clear();
        return Level::Trace;
      }
      if (truth == 1) return level;
    }
    return Level::Off;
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
      fresh = PyObj::steal(
          PyObject_CallMethod(logging_, "getLogger", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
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
      if (PyErr_Occurred()) PyErr_Clear();
    } else if (PyErr_Occurred()) {
      PyErr_Clear();
    }

    if (cached == cache->end()) {
      auto next = std::make_shared<Cache>(*cache);
      Level enabled = most_verbose_enabled(logger);
      next->emplace(record.target, CacheEntry{fresh.release(), enabled});
      cache_.store(std::move(next), std::memory_order_release);
    }
  }

  PyObject* logging_;  // kept for the process
  Level top_ = Level::Debug;
  std::vector<std::pair<std::string, Level>> filters_;
  std::atomic<std::shared_ptr<const Cache>> cache_;
};

}  // namespace

PyStatus install_log_bridge() {
  KORVANE_TRY(PyObj logging, import_module("logging"));
  auto bridge = std::make_unique<LogBridge>(logging.release());
  bridge->add_filter("korvane", Level::Trace);
  Level max = bridge->filter_level();
  if (log::install_sink(std::move(bridge))) log::set_max_level(max);
  return {};
}

}  // namespace korvane::python
