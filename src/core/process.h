// The id of this process, as every part that must tell a forked child from
// its parent reads it: the runtime to refuse work in a child, the HTTP pool
// to start a fresh pool there.
#pragma once

#include <sys/types.h>

namespace korvane::process {

// Kept by a fork handler, so a read costs no system call.
pid_t id() noexcept;

}  // namespace korvane::process
