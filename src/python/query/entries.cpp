// Finds libkorvane_arrow.so beside this library, whatever the path Python
// loaded us from, and keeps it for the life of the process: batches, classes
// and threads of it may outlive any one call, so it is never closed. A load
// that failed is tried again by the next query: the loader may have lacked
// only a free descriptor or memory.
#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "python/query/entries_stamp.h"
#include "python/query/query.h"

namespace korvane::python::query_flows {
namespace {

struct EntriesLoad {
  const QueryEntries* entries = nullptr;
  std::string failure;
};

// Whether the loader's reason is pyarrow's: an Arrow library of its missing
// or of another release, rather than the process out of descriptors or
// memory while it opened one.
bool blames_pyarrow(std::string_view reason) {
  if (reason.find("libarrow") == std::string_view::npos && reason.find("libparquet") == std::string_view::npos)
    return false;
  for (int code : {EMFILE, ENFILE, ENOMEM}) {
    if (reason.find(std::strerror(code)) != std::string_view::npos) return false;
  }
  return true;
}

EntriesLoad load() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&query_entries), &self) == 0 || self.dli_fname == nullptr)
    return {nullptr, "cannot find where libkorvane.so was loaded from"};
  const auto path = std::filesystem::path(self.dli_fname).parent_path() / "libkorvane_arrow.so";
  // Local: its Arrow and standard-library inlines bind to nothing else in
  // the process; now: a missing symbol fails here, not in the middle of a
  // query.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Most often Arrow's libraries are missing or of another release: the
  // package was installed without its pyarrow, or beside another series.
  if (library == nullptr) {
    const char* reason = dlerror();
    std::string text = reason != nullptr ? reason : "the loader gave no reason";
    if (blames_pyarrow(text))
      return {nullptr,
              fmt::format("{}; queries need pyarrow {}.x installed beside korvane", text, KORVANE_PYARROW_SERIES)};
    return {nullptr, std::move(text)};
  }
  auto* entry = reinterpret_cast<decltype(&korvane_query_entries)>(dlsym(library, "korvane_query_entries"));
  if (entry == nullptr) {
    const char* reason = dlerror();
    return {nullptr, reason != nullptr ? reason : "no entry table"};
  }
  // The entries take C++ types by value: a table from another version of
  // query.h would be called with the wrong layouts.
  const QueryEntries* entries = entry();
  if (entries->stamp != kEntriesStamp || entries->size != sizeof(QueryEntries)) {
    return {nullptr, fmt::format("{} (entry table stamped {:016x}, {} bytes) was built for another {} (which "
                                 "expects {:016x}, {} bytes); reinstall the package",
                                 path.native(), entries->stamp, entries->size, self.dli_fname, kEntriesStamp,
                                 sizeof(QueryEntries))};
  }
  return {entries, {}};
}

}  // namespace

PyResult<const QueryEntries*> query_entries() {
  // Under the interpreter lock, which serialises the loads; the table once
  // found is read without it.
  static std::atomic<const QueryEntries*> found{nullptr};
  if (const QueryEntries* entries = found.load(std::memory_order_acquire)) return entries;
  EntriesLoad loaded = load();
  if (loaded.entries == nullptr)
    return err(PyErr::new_err(PyExc_ImportError, "cannot load the query library: " + loaded.failure));
  found.store(loaded.entries, std::memory_order_release);
  return loaded.entries;
}

}  // namespace korvane::python::query_flows
