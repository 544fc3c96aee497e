// Stands in for libkorvane_arrow.so built from another version of the entry
// table's header: its table carries another stamp, or the current stamp with
// another size. The core must refuse it before it calls any entry, so every
// entry here ends the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "python/query/entries_stamp.h"

namespace {

[[noreturn]] void entry_called() {
  std::fputs("an entry of a refused table was called\n", stderr);
  std::abort();
}

struct Table {
  std::uint64_t stamp;
  std::size_t size;
  void (*entries[4])();
};

constexpr Table kTable{korvane::python::query_flows::kEntriesStamp ^ KORVANE_PLANTED_STAMP_BITS,
                       sizeof(Table) + KORVANE_PLANTED_EXTRA_BYTES,
                       {&entry_called, &entry_called, &entry_called, &entry_called}};

}  // namespace

extern "C" const Table* korvane_query_entries() { return &kTable; }
