#include "python/capi/gil.h"

#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include "core/thread_exit.h"
#include "python/capi/log_bridge.h"
#include "python/capi/pyobj.h"

namespace korvane::python {
namespace {

thread_local int t_depth = 0;
thread_local int t_entries = 0;
// A KeyboardInterrupt cleared inside the current call, raised again at its end.
thread_local bool t_interrupt_owed = false;

void owe_interrupt() noexcept {
  if (t_entries > 0) t_interrupt_owed = true;
  else PyErr_SetInterruptEx(SIGINT);
}

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;  // guarded by g_pending_mutex
std::atomic<bool> g_has_pending{false};

}  // namespace

// While the interpreter exits, CPython ends any other thread that asks for
// the lock back with pthread_exit(). That forced unwinding cannot pass the
// noexcept frames between here and the interpreter (every entry is one), so
// such a thread is parked instead, holding neither the lock nor any of ours.
KORVANE_CATCHES_FORCED_UNWIND void take_lock_back(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

KORVANE_CATCHES_FORCED_UNWIND PyGILState_STATE ensure_lock() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

KORVANE_CATCHES_FORCED_UNWIND void release_lock(PyGILState_STATE state) noexcept {
  try {
    PyGILState_Release(state);
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

// Releasing the exception may run finalisers (of its traceback's frames).
KORVANE_CATCHES_FORCED_UNWIND void discard_raised_exception() noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  if (PyErr_GivenExceptionMatches(raised, PyExc_KeyboardInterrupt) != 0) owe_interrupt();
  try {
    Py_DECREF(raised);
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

void write_unraisable(PyObject* object) noexcept {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return discard_raised_exception();
  PyErr_WriteUnraisable(object);
}

bool thread_holds_lock() noexcept { return t_depth > 0; }

bool is_caller_thread() noexcept { return t_entries > 0; }

KORVANE_CATCHES_FORCED_UNWIND void drain_pending_releases() noexcept {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(g_pending_mutex);
    taken.swap(g_pending);
    g_has_pending.store(false, std::memory_order_release);
  }
  // Outside the mutex: a release may run a finaliser that comes back here,
  // or one that the exiting interpreter ends in the middle.
  try {
    for (PyObject* p : taken) Py_DECREF(p);
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  }
}

KORVANE_CATCHES_FORCED_UNWIND void release_reference(PyObject* object) noexcept {
  // Without a thread state (the exiting interpreter ending this thread while
  // its frames are unwound) the object is queued like any other thread's.
  if (t_depth > 0 && PyThreadState_GetUnchecked() != nullptr) {
    try {
      Py_DECREF(object);
    } catch (const abi::__forced_unwind&) {
      park_exiting_thread();
    }
    return;
  }
  std::lock_guard lock(g_pending_mutex);
  g_pending.push_back(object);
  g_has_pending.store(true, std::memory_order_release);
}

ThreadScope::ThreadScope() noexcept {
  ++t_depth;
  drain_pending_releases();
  // Only where the application called in, not where the module calls back
  // into itself from Python code it runs.
  if (++t_entries == 1) drain_queued_log_records();
}

ThreadScope::~ThreadScope() {
  --t_depth;
  if (--t_entries == 0 && t_interrupt_owed) {
    t_interrupt_owed = false;
    // Python's handler runs at the interpreter's next check, which comes as
    // soon as this call has returned; a call that ends in a KeyboardInterrupt
    // already raises one.
    PyObject* raised = PyErr_Occurred();
    if (raised == nullptr || PyErr_GivenExceptionMatches(raised, PyExc_KeyboardInterrupt) == 0) {
      PyErr_SetInterruptEx(SIGINT);
    }
  }
}

ReleasedScope::ReleasedScope() noexcept : saved_depth_(t_depth) {
  t_depth = 0;
  state_ = PyEval_SaveThread();
}

ReleasedScope::~ReleasedScope() {
  take_lock_back(static_cast<PyThreadState*>(state_));
  t_depth = saved_depth_;
  drain_pending_releases();
  // What the runtime's workers and grpc's threads logged while this thread
  // waited reaches logging before the call it waited for returns.
  drain_queued_log_records();
}

}  // namespace korvane::python
