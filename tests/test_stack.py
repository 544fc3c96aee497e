"""The whole native stack in one process: load order against pyarrow, the
gRPC and Flight clients side by side, Arrow data handed over by capsule."""

import pytest

from peers.flight import FlightPeer
from peers.job_service import JobService


@pytest.mark.parametrize(
    "imports",
    [
        "import korvane",
        "import pyarrow; import korvane",
        "import korvane; import pyarrow",
        "import korvane; import pyarrow.flight",
        "import pyarrow.flight; import korvane",
    ],
)
def test_loads_in_any_order_with_pyarrow(fresh_python, imports):
    out = fresh_python(f"""
{imports}
import _korvane_testing, pyarrow as pa

class Stream:
    def __arrow_c_stream__(self, requested_schema=None):
        return _korvane_testing.batch_stream()

print(pa.table(Stream()).num_rows, korvane.__version__)
""")
    assert out.split() == ["6", "0.2.0-rc.1"]


def test_stream_capsule_is_read_by_pyarrow():
    import pyarrow as pa

    import _korvane_testing

    class Stream:
        def __arrow_c_stream__(self, requested_schema=None):
            return _korvane_testing.batch_stream()

    table = pa.table(Stream())
    assert table.schema == pa.schema([("id", pa.int64()), ("name", pa.utf8())])
    assert table.column("id").to_pylist() == list(range(6))
    assert table.column("name").to_pylist()[-1] == "row5"


def test_unread_capsule_is_released(fresh_python):
    # The batches behind a stream capsule come from the Arrow memory pool
    # that pyarrow reports on (one libarrow in the process): a capsule
    # dropped unread must give them all back through its stream's release.
    # A fresh interpreter, so that nothing else allocates from the pool.
    out = fresh_python("""
import gc
import pyarrow as pa
import _korvane_testing

before = pa.total_allocated_bytes()
capsules = [_korvane_testing.batch_stream() for _ in range(100)]
held = pa.total_allocated_bytes() - before
del capsules
gc.collect()
print(held > 0, pa.total_allocated_bytes() - before)
""")
    assert out.split() == ["True", "0"]


def test_grpc_channel_and_flight_client_in_one_process():
    import pyarrow as pa

    import _korvane_testing

    table = pa.table({"x": list(range(10))})
    with JobService() as jobs, FlightPeer(table) as results:
        jobs.reply(jobs.pb.GetKorvaneInfoResponse(client_version="peer-9"))
        target = f"127.0.0.1:{jobs.port}"
        assert _korvane_testing.grpc_info(target) == "peer-9"
        assert _korvane_testing.flight_rows(results.location_uri) == 10
        assert _korvane_testing.grpc_info(target) == "peer-9"
    assert [c.method for c in jobs.calls] == ["GetKorvaneInfo", "GetKorvaneInfo"]


def test_panic_is_a_base_exception_and_the_thread_stays_usable():
    import _korvane_testing

    with pytest.raises(BaseException) as info:
        _korvane_testing.panic()
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "broken invariant for the test"
    assert _korvane_testing.batch_stream() is not None
