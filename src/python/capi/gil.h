// Which threads hold the interpreter lock through the module, and the queue
// of references given up by threads that did not.
#pragma once

#include <Python.h>

namespace korvane::python {

// Entered by every entry guard and by every return from a wait with the lock
// released: raises the thread's count and applies the queued releases. The
// outermost one's end makes pending again a KeyboardInterrupt that the call
// cleared (discard_raised_exception).
class ThreadScope {
 public:
  ThreadScope() noexcept;
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
};

// Around a wait with the interpreter lock released (PyEval_SaveThread):
// the thread counts as outside until the lock is back.
class ReleasedScope {
 public:
  ReleasedScope() noexcept;
  ~ReleasedScope();
  ReleasedScope(const ReleasedScope&) = delete;
  ReleasedScope& operator=(const ReleasedScope&) = delete;

 private:
  void* state_;
  int saved_depth_;
};

// PyEval_RestoreThread and PyGILState_Ensure as the module uses them: a
// thread that the exiting interpreter would end is parked for good instead.
void take_lock_back(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock() noexcept;
// PyGILState_Release: where it clears the thread's state, Python code runs
// (finalisers), which the exiting interpreter may end like a lock taken back.
void release_lock(PyGILState_STATE state) noexcept;

// PyErr_Clear for the module's own use. Python code that the module runs
// inside a call (a logging handler, a conversion) is where Python's signal
// handler raises the KeyboardInterrupt of a Ctrl-C that came during the call;
// one cleared here is made pending again once the thread leaves the
// module's outermost entry, so that it is raised as the call returns.
void discard_raised_exception() noexcept;
// PyErr_WriteUnraisable(object), except that a KeyboardInterrupt is not
// printed but made pending again as above.
void write_unraisable(PyObject* object) noexcept;

bool thread_holds_lock() noexcept;
// True on a thread that is inside an entry of the module, with the lock or
// waiting without it: an application's thread that called in.
bool is_caller_thread() noexcept;
void drain_pending_releases() noexcept;

}  // namespace korvane::python
