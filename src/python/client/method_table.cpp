// The method table of Client: 44 methods and __new__ in ten blocks,
// registered in the order below, so that the registry walks them from the
// last to the first. A block may join groups of two areas.
#include "python/client/method_table.h"

#include <deque>
#include <initializer_list>
#include <vector>

#include "python/client/client_class.h"

namespace korvane::python {
namespace {

struct Block {
  std::vector<ClassEntry> entries;
  ClassItems items;
  MethodBlock block;
};

// Blocks live for the process: the type is made from them on first use.
void register_block(std::initializer_list<std::span<const ClassEntry>> groups) {
  static auto& blocks = *new std::deque<Block>;
  Block& b = blocks.emplace_back();
  for (std::span<const ClassEntry> group : groups) b.entries.insert(b.entries.end(), group.begin(), group.end());
  b.items = ClassItems{b.entries, {}};
  b.block = MethodBlock{&b.items};
  client_class.registry.submit(&b.block);
}

void register_slots_of_client() {
  static MethodBlock block{&client_new_items()};
  client_class.registry.submit(&block);
}

struct Registrations {
  Registrations() {
    register_block({job_inspection::info_methods()});
    register_block({job_flows::run_methods()});
    register_block({job_flows::table_methods(), catalog::table_methods()});
    register_block({catalog::commit_methods()});
    register_block({catalog::namespace_methods()});
    register_slots_of_client();
    register_block({job_inspection::inspection_methods()});
    register_block({catalog::tag_methods()});
    register_block({catalog::branch_methods()});
    register_block({query_flows::query_methods()});
  }
} registrations;

}  // namespace
}  // namespace korvane::python
