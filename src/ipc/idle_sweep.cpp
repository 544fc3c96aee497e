#include "ipc/idle_sweep.h"

#include <asio/steady_timer.hpp>

#include <memory>

#include "core/process.h"
#include "core/runtime.h"

namespace korvane::ipc::detail {

bool can_sweep_later() noexcept { return !runtime::is_forked_child(); }

bool schedule_idle_sweep(std::chrono::steady_clock::time_point when, void (*sweep)()) noexcept {
  try {
    // The wait holds its own timer, so no timer object is shared between
    // the threads that set one.
    auto timer = std::make_shared<asio::steady_timer>(runtime::executor(), when);
    timer->async_wait([timer, sweep](const std::error_code& ec) {
      if (!ec) sweep();
    });
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane::ipc::detail
