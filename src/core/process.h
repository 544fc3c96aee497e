// The id of this process, as every part that must tell a forked child from
// its parent reads it: the runtime to refuse work in a child, the HTTP pool
// to start a fresh pool there, the result streams and the Client to leave
// alone what a child inherited.
#pragma once

#include <sys/types.h>

namespace korvane::process {

// Kept by a fork handler, so a read costs no system call.
pid_t id() noexcept;

}  // namespace korvane::process

namespace korvane::runtime {

// True in a child forked after the runtime's process was recorded. What the
// child inherited of grpc's calls, the runtime's tasks and their results
// belongs to the parent: it is never read, cancelled or released there, only
// left to the child's exit.
bool is_forked_child() noexcept;

}  // namespace korvane::runtime
