"""The bridge from the native log facade to Python's logging. Each case runs
in a fresh interpreter: the per-target cache lives for the process."""

import pytest

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5

PRELUDE = """
import logging, sys
import korvane, _korvane_testing as t
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage(), record.args, record.lineno > 0))
logging.getLogger().addHandler(Keep())
"""


def run(fresh_python, body: str) -> list:
    out = fresh_python(PRELUDE + body + "\nprint(repr(records))")
    return eval(out.strip().splitlines()[-1])


def test_level_is_cached_per_target_at_its_first_event(fresh_python):
    records = run(fresh_python, f"""
t.log({DEBUG}, "korvane::config", "first, root at WARNING")
logging.getLogger("korvane").setLevel(logging.DEBUG)
t.log({DEBUG}, "korvane::config", "cached target: still dropped")
t.log({DEBUG}, "korvane::api", "new target: shown")
logging.getLogger("korvane").setLevel(logging.ERROR)
t.log({WARN}, "korvane::api", "lowered afterwards: dropped")
""")
    assert [r[2] for r in records] == ["new target: shown"]
    assert records[0][:2] == ("korvane.api", 10)


@pytest.mark.parametrize(
    "target, logger, reaches",
    [
        ("korvane::grpc", "korvane.grpc", True),
        ("korvane", "korvane", True),
        ("korvane_vantrel::client", "korvane_vantrel.client", False),
        ("h2::codec", "h2.codec", False),
    ],
)
def test_trace_only_for_korvane_targets(fresh_python, target, logger, reaches):
    records = run(fresh_python, f"""
logging.getLogger().setLevel(1)
t.log({TRACE}, "{target}", "trace event")
t.log({DEBUG}, "{target}", "debug event")
""")
    expected = ([(logger, 5, "trace event", (), True)] if reaches else []) + [(logger, 10, "debug event", (), True)]
    assert records == expected


def test_message_fields_and_percent(fresh_python):
    records = run(fresh_python, f"""
t.log({ERROR}, "korvane::api", "Failed to parse API response: 100% %s %d", {{"status": "500", "path": "/x"}})
t.log({ERROR}, "korvane::api", "", {{"only": "field"}})
""")
    assert [r[2] for r in records] == [
        "Failed to parse API response: 100% %s %d path=/x status=500",
        "only=field",
    ]
    assert records[0][3] == ()


def test_pending_exception_survives_an_event(fresh_python):
    out = fresh_python(PRELUDE + f"""
import ctypes
set_exc = ctypes.pythonapi.PyErr_SetString
set_exc.argtypes = [ctypes.py_object, ctypes.c_char_p]
# A hook that runs with an exception pending: emit an event from inside a
# failing __index__, whose TypeError must reach the caller unchanged.
class Bad:
    def __index__(self):
        t.log({ERROR}, "korvane::api", "logged while failing")
        raise KeyError("original")
try:
    t.log(Bad(), "korvane::api", "never")
except KeyError as e:
    print("kept", e)
print(len(records))
""")
    assert out.split() == ["kept", "'original'", "1"]


def test_events_from_a_native_thread(fresh_python):
    records = run(fresh_python, f"""
logging.getLogger().setLevel(logging.INFO)
t.log_from_thread({INFO}, "korvane::python::query", "successfully planned query")
""")
    assert records == [("korvane.python.query", 20, "successfully planned query", (), False)]


# Records of a thread that is not the application's wait in a bounded queue
# and reach logging, in order, before the call that waited for that thread
# returns; past the bound they are dropped, and one WARNING counts them.
QUEUE_CASES = [
    ("all kept", 256, [f"record {i}" for i in range(256)]),
    ("past the bound", 3000, [f"record {i}" for i in range(256)]
     + ["2744 log records of the runtime's workers and grpc's threads were dropped: logging handled them more "
        "slowly than they were logged"]),
]


@pytest.mark.parametrize("count, messages", [c[1:] for c in QUEUE_CASES], ids=[c[0] for c in QUEUE_CASES])
def test_records_of_other_threads_are_queued_in_order(fresh_python, count, messages):
    records = run(fresh_python, f"""
logging.getLogger().setLevel(logging.INFO)
t.log_many_from_thread({INFO}, "korvane::query", {count})
t.log({INFO}, "korvane::query", "after")
""")
    assert [r[2] for r in records] == messages + ["after"]
    dropped = [r for r in records if r[0] == "korvane.log"]
    assert [r[1] for r in dropped] == ([30] if count > 256 else [])


def test_a_second_loss_is_told_again(fresh_python):
    records = run(fresh_python, f"""
logging.getLogger().setLevel(logging.INFO)
t.log_many_from_thread({INFO}, "korvane::query", 262)
t.log_many_from_thread({INFO}, "korvane::query", 257)
""")
    warnings = [r[2].split()[0] for r in records if r[0] == "korvane.log"]
    assert warnings == ["6", "1"]
    assert len(records) == 2 * 256 + 2


@pytest.mark.parametrize("thread", ["caller", "native"])
def test_a_process_that_never_imported_logging_still_gets_the_warning(thread):
    """logging is imported by the first record that reaches it, not by the
    import: a warning still ends on stderr through logging's last resort,
    whether the caller's thread logs it or a native thread queues it."""
    from conftest import run_python

    emit = (f't.log({WARN}, "korvane::api", "warned without logging imported")' if thread == "caller" else
            f't.log_from_thread({WARN}, "korvane::api", "warned without logging imported")\n'
            f't.log({DEBUG}, "korvane::api", "an entry drains the queue")')
    result = run_python(f"""
import sys
import korvane, _korvane_testing as t
assert "logging" not in sys.modules, "imported with korvane"
{emit}
assert "logging" in sys.modules
""")
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == ["warned without logging imported"]
