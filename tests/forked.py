"""Forked children that may hang: every wait for one is bounded, and what
every thread was doing is written out before anyone gives up on it.

A child arms `dump_later` right after the fork, below its parent's bound; a
parent arms it below the time-out of whoever runs it, and waits for a child
with `wait_for`, which writes out the child's native stacks (a hang in the
exit's handlers is past anything Python can show) and the parent's own
before it kills the child."""

import faulthandler
import os
import shutil
import signal
import subprocess
import sys
import threading
import time


def dump_later(seconds: float):
    """Every thread's Python stack to stderr, then the process ends (status
    70), once `seconds` have passed; in a parent before it forks, or in a
    child after the fork, each for itself. Not faulthandler's own
    dump_traceback_later: its watchdog thread is not in a forked child, and
    the child's exit (or a new dump_traceback_later) waits for ever for that
    thread to end."""
    def watch():
        time.sleep(seconds)
        sys.stderr.write(f"process {os.getpid()} still running after {seconds} s; its threads:\n")
        sys.stderr.flush()
        faulthandler.dump_traceback(all_threads=True)
        os._exit(70)

    threading.Thread(target=watch, daemon=True, name="dump-later").start()


def native_stacks(pid: int) -> str:
    gdb = shutil.which("gdb")
    if gdb is not None:
        try:
            done = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                  capture_output=True, text=True, timeout=60)
            return done.stdout + done.stderr
        except subprocess.TimeoutExpired:
            pass
    lines = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task")):
        def read(name):
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                    return f.read().strip()
            except OSError as e:
                return f"({e.strerror})"
        lines.append(f"thread {tid} {read('comm')}: in {read('wchan')}, syscall {read('syscall')}")
    return "\n".join(lines)


def wait_for(pid: int, seconds: float) -> int | None:
    """The child's exit code (a signal as its negative number), or None when
    it had not ended within `seconds`: then its stacks and ours are written
    to stderr and it is killed."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            break
        time.sleep(0.005)
    sys.stderr.write(f"forked child {pid} still running after {seconds} s; its threads:\n{native_stacks(pid)}\n"
                     "the parent's threads:\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(all_threads=True)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None
