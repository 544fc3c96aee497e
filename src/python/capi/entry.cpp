#include "python/capi/entry.h"

#include <exception>
#include <new>

#include "core/panic.h"
#include "core/thread_exit.h"

namespace korvane::python::detail {

namespace {

// A C++ exception let out of an extension's code that had released the lock
// (pyarrow's conversions run their C++ that way) arrives here with no thread
// state and the interpreter's frames unwound beneath it: nothing can be
// raised, and going on would corrupt the interpreter.
void require_thread_state() noexcept {
  if (PyThreadState_GetUnchecked() == nullptr) {
    Py_FatalError("a C++ exception crossed Python code that had released the interpreter lock");
  }
}

}  // namespace

KORVANE_CATCHES_FORCED_UNWIND bool run_catching_panic(void (*run)(void* body), void* body) noexcept {
  try {
    run(body);
    return true;
  } catch (const abi::__forced_unwind&) {
    // Python code run by the body was ended by the exiting interpreter; the
    // thread holds no lock and no thread state, and this frame is noexcept.
    park_exiting_thread();
  } catch (const std::bad_alloc&) {
    require_thread_state();
    // Running out of memory is the machine's state, not a fault of ours:
    // Python's own MemoryError, which `except Exception` sees.
    PyErr_NoMemory();
  } catch (const Panic& p) {
    require_thread_state();
    raise_panic(p.what());
  } catch (const std::exception& e) {
    require_thread_state();
    raise_panic(e.what());
  } catch (...) {
    require_thread_state();
    raise_panic("korvane panicked with an unknown internal error");
  }
  return false;
}

}  // namespace korvane::python::detail
