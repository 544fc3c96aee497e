// The fuzz build has no runtime: nothing can give idle blocks back later,
// so the body pool keeps no idle block: each one goes back at once.
#include "ipc/idle_sweep.h"

namespace korvane::ipc::detail {

bool can_sweep_later() noexcept { return false; }

bool schedule_idle_sweep(std::chrono::steady_clock::time_point, void (*)()) noexcept { return false; }

}  // namespace korvane::ipc::detail
