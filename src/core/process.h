// Which process the runtime belongs to, for code that must not touch what a
// forked child inherited from its parent.
#pragma once

namespace korvane::runtime {

// True in a child forked after the runtime's process was recorded. What the
// child inherited of grpc's calls, the runtime's tasks and their results
// belongs to the parent: it is never read, cancelled or released there, only
// left to the child's exit.
bool is_forked_child() noexcept;

}  // namespace korvane::runtime
