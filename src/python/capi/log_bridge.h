// Forwards the system's log events to Python's `logging`.
#pragma once

#include <Python.h>

#include "python/capi/pyerr.h"

namespace korvane::python {

// Creates the bridge and installs it as the process's log sink, unless a
// sink is installed already (then the bridge is dropped silently).
PyStatus install_log_bridge();

// Hands the records that threads other than the application's logged
// (the runtime's workers, grpc's threads) to `logging`, in the order they
// were logged. Called with the lock held by a thread that holds no other
// lock; does nothing while the interpreter is finalising.
void drain_queued_log_records() noexcept;

}  // namespace korvane::python
