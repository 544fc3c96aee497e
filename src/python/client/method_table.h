// The method groups of Client, one function per group, each defined in the
// file of its area beside its methods; method_table.cpp registers them in
// their order.
#pragma once

#include <span>
#include <vector>

#include "python/capi/class_def.h"
#include "python/client/method_record.h"

namespace korvane::python {

// A group's method entries and, in the same order, their records.
struct MethodGroup {
  std::span<const ClassEntry> entries;
  std::span<const MethodRecord> records;
};

namespace catalog {
MethodGroup branch_methods();
MethodGroup tag_methods();
MethodGroup namespace_methods();
MethodGroup table_methods();
MethodGroup commit_methods();
}  // namespace catalog

namespace job_inspection {
MethodGroup info_methods();
MethodGroup inspection_methods();
}  // namespace job_inspection

namespace job_flows {
MethodGroup run_methods();
MethodGroup table_methods();
}  // namespace job_flows

namespace query_flows {
MethodGroup query_methods();
}  // namespace query_flows

// The block that gives Client its __new__.
const ClassItems& client_new_items();

// Every method's record, in the order the blocks are registered: the order
// the stubs list them in.
std::vector<MethodRecord> client_method_records();

}  // namespace korvane::python
