// A thread that the exiting interpreter ends unwinds with
// abi::__forced_unwind: CPython 3.13 calls pthread_exit() on any thread that
// asks for the interpreter lock back while the interpreter is finalising.
// That unwinding must reach the thread's start, or the process ends in
// std::terminate (a noexcept frame on the way) or abort ("exception not
// rethrown", a handler that returned). So every catch-all handler names it
// first and either rethrows it, where no noexcept frame lies above, or parks
// the thread for good, where one does.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

// A forced unwind has no exception object, so the undefined-behaviour
// sanitizer sees the reference of its handler bound to null; that binding is
// what the ABI gives, and the functions that hold such a handler say so.
// g++ places the check, or leaves it out, by the function that holds the
// handler once inlining is done: a handler inlined into its caller would be
// checked again, so these functions stay out of line. The exemption covers
// all of such a function, so it holds its handlers and little else.
#if defined(__clang__) || defined(__GNUC__)
#define KORVANE_CATCHES_FORCED_UNWIND __attribute__((noinline, no_sanitize("null")))
#else
#define KORVANE_CATCHES_FORCED_UNWIND
#endif

namespace korvane {

// The thread waits, holding nothing, until the process is gone: the exit
// goes on with the main thread's status.
[[noreturn]] inline void park_exiting_thread() noexcept {
  for (;;) ::pause();
}

// Runs what a destructor must try and cannot report the failure of: a
// forced unwind parks the thread (a destructor has nowhere to rethrow it
// to), anything else is dropped.
template <class F>
KORVANE_CATCHES_FORCED_UNWIND void attempt_in_destructor(F&& f) noexcept {
  try {
    f();
  } catch (const abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (...) {}
}

}  // namespace korvane
