// Finds libkorvane_arrow.so beside this library, whatever the path Python
// loaded us from, and keeps it for the life of the process: batches, classes
// and threads of it may outlive any one call, so it is never closed.
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "python/query/entries_stamp.h"
#include "python/query/query.h"

namespace korvane::python::query_flows {
namespace {

struct Loaded {
  const QueryEntries* entries = nullptr;
  std::string failure;
};

Loaded load() {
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
  if (library == nullptr)
    return {nullptr,
            fmt::format("{}; queries need pyarrow {}.x installed beside korvane", dlerror(), KORVANE_PYARROW_SERIES)};
  auto* entry = reinterpret_cast<decltype(&korvane_query_entries)>(dlsym(library, "korvane_query_entries"));
  if (entry == nullptr) return {nullptr, dlerror()};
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
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (loaded.entries == nullptr)
    return err(PyErr::new_err(PyExc_ImportError, "cannot load the query library: " + loaded.failure));
  return loaded.entries;
}

}  // namespace korvane::python::query_flows
