// The method groups of Client, one function per group, each defined in the
// file of its area beside its methods; method_table.cpp registers them in
// their order.
#pragma once

#include <span>

#include "python/capi/class_def.h"

namespace korvane::python {

namespace catalog {
std::span<const ClassEntry> branch_methods();
std::span<const ClassEntry> tag_methods();
std::span<const ClassEntry> namespace_methods();
std::span<const ClassEntry> table_methods();
std::span<const ClassEntry> commit_methods();
}  // namespace catalog

namespace job_inspection {
std::span<const ClassEntry> info_methods();
std::span<const ClassEntry> inspection_methods();
}  // namespace job_inspection

namespace job_flows {
std::span<const ClassEntry> run_methods();
std::span<const ClassEntry> table_methods();
}  // namespace job_flows

namespace query_flows {
std::span<const ClassEntry> query_methods();
}  // namespace query_flows

// The block that gives Client its __new__.
const ClassItems& client_new_items();

}  // namespace korvane::python
