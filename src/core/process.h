// The id of this process, as every part that must tell a forked child from
// its parent reads it: the runtime to refuse work in a child, the HTTP pool
// to start a fresh pool there, the result streams and the Client to leave
// alone what a child inherited.
#pragma once

#include <sys/types.h>

#include <chrono>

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

namespace korvane::process {

// Work that an application's thread does without the interpreter lock and
// that uses the C++ libraries' static state (Arrow's memory pools and type
// singletons): reading a result, encoding an export, driving a task in
// runtime::run_blocking. The process's exit waits for it, since those
// libraries' static destructors run next; a thread that starts or resumes
// such work after the exit refused it waits, holding nothing, until the
// process is gone. Nested scopes count once.
class LibraryWork {
 public:
  LibraryWork() noexcept;
  ~LibraryWork();
  LibraryWork(const LibraryWork&) = delete;
  LibraryWork& operator=(const LibraryWork&) = delete;
};

// LibraryWork on a thread of another library's (grpc's callback threads),
// which the exit must not park: the library may still need it. Once the
// exit has refused library work, the scope is not entered and the caller
// leaves the work undone; the exit waits for one entered before.
class LibraryWorkIfOpen {
 public:
  LibraryWorkIfOpen() noexcept;
  ~LibraryWorkIfOpen();
  LibraryWorkIfOpen(const LibraryWorkIfOpen&) = delete;
  LibraryWorkIfOpen& operator=(const LibraryWorkIfOpen&) = delete;
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Inside a LibraryWork, around a wait that may last (the next message from
// the network, a piece from the runtime's workers): the exit does not wait
// for it. On a thread doing no LibraryWork it does nothing.
class LibraryWait {
 public:
  LibraryWait() noexcept;
  ~LibraryWait();
  LibraryWait(const LibraryWait&) = delete;
  LibraryWait& operator=(const LibraryWait&) = delete;

 private:
  bool paused_;
};

// For the exit: from here on no LibraryWork starts or resumes.
void refuse_library_work() noexcept;

// For the exit, after refuse_library_work: returns once no LibraryWork is
// running, or at `deadline`.
void await_library_work(std::chrono::steady_clock::time_point deadline) noexcept;

// Where work was cut short by the exit (a scheduler stopped under it): once
// the exit has refused library work, the thread leaves any it is in and
// waits, holding nothing, until the process is gone. Returns at once before.
void park_if_refused() noexcept;

}  // namespace korvane::process
