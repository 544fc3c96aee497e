// When the body pool gives its idle blocks back: later, on the runtime.
// The fuzz build, which has no runtime, links a stand-in that never can,
// and its pool then keeps no idle block.
#pragma once

#include <chrono>

namespace korvane::ipc::detail {

// False where nothing could run later: a forked child, which has no
// runtime of its own.
bool can_sweep_later() noexcept;

// Runs `sweep` on the runtime's workers at `when`; false when it cannot be
// set, and then the caller keeps nothing.
bool schedule_idle_sweep(std::chrono::steady_clock::time_point when, void (*sweep)()) noexcept;

}  // namespace korvane::ipc::detail
