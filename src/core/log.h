// The log facade. Every area logs through KORVANE_LOG; one process-wide sink
// (the Python bridge, in the module) receives what passes the global maximum.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane::log {

// Ordered from least to most verbose, so that "a <= b" reads "a passes where b does".
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;  // "korvane::config", "korvane_vantrel::client", ...
  std::string_view message;
  std::span<const Field> fields;
  std::string_view file;  // empty when unknown
  std::uint32_t line;     // 0 when unknown
  // False where the logging thread must not wait for anything (inside a
  // library's own locks): the sink then only queues the record.
  bool may_wait = true;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called without any lock held; must be cheap for rejected events.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process's one sink. Returns false, and drops `sink`, when one
// is installed already.
bool install_sink(std::unique_ptr<Sink> sink);
void set_max_level(Level level);
Level max_level() noexcept;

// Hands a record to the sink when its level is within the global maximum and
// the sink accepts its target.
void dispatch(const Record& record);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          std::string_view file, std::uint32_t line);

}  // namespace korvane::log

// KORVANE_LOG(Level::Debug, "korvane::config", "loaded config file", {"path", p});
// The message and field expressions are evaluated only when the level passes.
#define KORVANE_LOG(level, target, message, ...)                                                    \
  do {                                                                                              \
    if (static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(::korvane::log::max_level())) \
      ::korvane::log::emit(level, target, message, {__VA_ARGS__}, __FILE__, __LINE__);              \
  } while (0)

#define KORVANE_ERROR(target, message, ...) \
  KORVANE_LOG(::korvane::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVANE_WARN(target, message, ...) \
  KORVANE_LOG(::korvane::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVANE_INFO(target, message, ...) \
  KORVANE_LOG(::korvane::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVANE_DEBUG(target, message, ...) \
  KORVANE_LOG(::korvane::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVANE_TRACE(target, message, ...) \
  KORVANE_LOG(::korvane::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
