// The method table of Client: 44 methods and __new__ in ten blocks,
// registered in the order below, so that the registry walks them from the
// last to the first. A block may join groups of two areas.
#include "python/client/method_table.h"

#include <deque>
#include <vector>

#include "python/client/client_class.h"

namespace korvane::python {
namespace {

using Group = MethodGroup (*)();

// The blocks in their order; the empty one is __new__'s.
const std::vector<std::vector<Group>> kBlocks = {
    {&job_inspection::info_methods},
    {&job_flows::run_methods},
    {&job_flows::table_methods, &catalog::table_methods},
    {&catalog::commit_methods},
    {&catalog::namespace_methods},
    {},
    {&job_inspection::inspection_methods},
    {&catalog::tag_methods},
    {&catalog::branch_methods},
    {&query_flows::query_methods},
};

struct Block {
  std::vector<ClassEntry> entries;
  ClassItems items;
  MethodBlock block;
};

// Blocks live for the process: the type is made from them on first use.
void register_block(const std::vector<Group>& groups) {
  static auto& blocks = *new std::deque<Block>;
  Block& b = blocks.emplace_back();
  for (Group group : groups) {
    std::span<const ClassEntry> entries = group().entries;
    b.entries.insert(b.entries.end(), entries.begin(), entries.end());
  }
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
    for (const std::vector<Group>& groups : kBlocks) {
      if (groups.empty()) register_slots_of_client();
      else register_block(groups);
    }
  }
} registrations;

}  // namespace

std::vector<MethodRecord> client_method_records() {
  std::vector<MethodRecord> records;
  for (const std::vector<Group>& groups : kBlocks) {
    for (Group group : groups) {
      std::span<const MethodRecord> of_group = group().records;
      records.insert(records.end(), of_group.begin(), of_group.end());
    }
  }
  return records;
}

}  // namespace korvane::python
