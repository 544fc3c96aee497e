"""Seeds for the two IPC decoder targets, made by pyarrow: valid streams of
many types (dictionaries with replacements and deltas, nested and union
types, run-end and view types, LZ4 and ZSTD bodies, batches of no rows),
written as IPC stream bytes for the stream target and as FlightData
messages for the Flight target. Run by run.sh:

    python fuzz/ipc_seeds.py OUT_DIR     # OUT_DIR/flight_data, OUT_DIR/ipc_stream
"""

import struct
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow as pa


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def batches():
    """(name, schema, batches, write options) of each seed stream."""
    n = pa.array([1, None, 3, -4], pa.int64())
    s = pa.array(["a", None, "ccc", "dd"])
    words = pa.array(["red", "green", "blue"])
    d = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 2], pa.int8()), words)
    d2 = pa.DictionaryArray.from_arrays(pa.array([1, 0, 0, 1], pa.int8()), pa.array(["x", "y"]))
    flat = pa.schema([("n", n.type), ("s", s.type), ("d", d.type)])
    yield "flat", flat, [pa.record_batch([n, s, d], schema=flat)], None
    # a replacement dictionary between the batches
    yield "replaced_dictionary", flat, [pa.record_batch([n, s, d], schema=flat),
                                        pa.record_batch([n, s, d2], schema=flat)], None
    # a delta: the second dictionary extends the first
    grown = pa.DictionaryArray.from_arrays(pa.array([3, 0, 4, 1], pa.int8()),
                                           pa.array(["red", "green", "blue", "cyan", "pink"]))
    yield "dictionary_delta", flat, [pa.record_batch([n, s, d], schema=flat),
                                     pa.record_batch([n, s, grown], schema=flat)], \
        pa.ipc.IpcWriteOptions(emit_dictionary_deltas=True)
    yield "no_rows", flat, [pa.record_batch([n[:0], s[:0], d[:0]], schema=flat)], None

    nested_list = pa.array([[1, 2], None, [], [3, None]], pa.list_(pa.int32()))
    large_list = pa.array([[b"x"], [], None, [b"yz", b""]], pa.large_list(pa.binary()))
    fixed = pa.array([[1, 2], [3, 4], None, [5, 6]], pa.list_(pa.int16(), 2))
    struct = pa.array([{"a": 1, "b": "x"}, None, {"a": None, "b": "z"}, {"a": 4, "b": None}],
                      pa.struct([("a", pa.int32()), ("b", pa.string())]))
    mapped = pa.array([[("k", 1)], [], None, [("a", 2), ("b", 3)]], pa.map_(pa.string(), pa.int64()))
    deep = pa.array([[[[1]]], None, [[[]]], [[[2, 3]], []]], pa.list_(pa.list_(pa.list_(pa.int8()))))
    nested = pa.schema([("l", nested_list.type), ("ll", large_list.type), ("f", fixed.type),
                        ("st", struct.type), ("m", mapped.type), ("deep", deep.type)])
    yield "nested", nested, [pa.record_batch([nested_list, large_list, fixed, struct, mapped, deep],
                                             schema=nested)], None

    types = pa.array([0, 1, 0, 1], pa.int8())
    sparse = pa.UnionArray.from_sparse(types, [pa.array([1, 2, 3, 4]), pa.array(["a", "b", "c", "d"])])
    dense = pa.UnionArray.from_dense(types, pa.array([0, 0, 1, 1], pa.int32()),
                                     [pa.array([1, 2]), pa.array(["a", "b"])])
    ree = pa.RunEndEncodedArray.from_arrays(pa.array([2, 4], pa.int32()), pa.array(["p", "q"]))
    views = pa.array(["short", None, "a string longer than twelve bytes", ""], pa.string_view())
    list_view = pa.array([[1], [2, 3], None, []], pa.list_view(pa.int32()))
    odd = pa.schema([("sparse", sparse.type), ("dense", dense.type), ("ree", ree.type),
                     ("view", views.type), ("list_view", list_view.type)])
    yield "unions_run_end_views", odd, [pa.record_batch([sparse, dense, ree, views, list_view],
                                                        schema=odd)], None

    scalars = pa.schema([("b", pa.bool_()), ("f", pa.float64()), ("h", pa.float16()),
                         ("dec", pa.decimal128(10, 2)), ("t", pa.timestamp("us", "UTC")),
                         ("date", pa.date32()), ("dur", pa.duration("ms")), ("fb", pa.binary(3)),
                         ("null", pa.null())])
    columns = [pa.array([True, None, False, True]), pa.array([1.5, float("nan"), None, -0.0]),
               pa.array([1.0, 2.5, None, -3.0]).cast(pa.float16()), pa.array([Decimal("1.25"), None, Decimal("-3.00"), Decimal("4.10")], pa.decimal128(10, 2)),
               pa.array([0, 1, None, 3], pa.timestamp("us", "UTC")), pa.array([0, 1, 2, None], pa.date32()),
               pa.array([5, None, 6, 7], pa.duration("ms")), pa.array([b"abc", None, b"xyz", b"123"], pa.binary(3)),
               pa.nulls(4)]
    yield "scalars", scalars, [pa.record_batch(columns, schema=scalars)], None

    big = pa.schema([("n", pa.int64()), ("s", pa.string())])
    rows = pa.record_batch([pa.array(range(300)), pa.array([f"row {i}" * 3 for i in range(300)])], schema=big)
    for codec in ("lz4", "zstd"):
        yield f"compressed_{codec}", big, [rows, rows.slice(10, 5)], pa.ipc.IpcWriteOptions(compression=codec)
        yield f"compressed_{codec}_dictionary", flat, [pa.record_batch([n, s, d], schema=flat)], \
            pa.ipc.IpcWriteOptions(compression=codec)


def stream_bytes(schema, items, options) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=options) as writer:
        for b in items:
            writer.write_batch(b)
    return sink.getvalue().to_pybytes()


def main(out: Path) -> None:
    streams, frames = out / "ipc_stream", out / "flight_data"
    streams.mkdir(parents=True, exist_ok=True)
    frames.mkdir(parents=True, exist_ok=True)
    for name, schema, items, options in batches():
        data = stream_bytes(schema, items, options)
        # chunk sizes: one byte and 1400 bytes; 4096 and 7
        (streams / f"{name}_a").write_bytes(bytes([0x0A]) + data)
        (streams / f"{name}_b").write_bytes(bytes([0x5B]) + data)
        messages = b""
        for m in pa.ipc.MessageReader.open_stream(pa.py_buffer(data)):
            body = m.body.to_pybytes() if m.body is not None else b""
            frame = field(2, m.metadata.to_pybytes()) + (field(1000, body) if body else b"")
            messages += struct.pack("<I", len(frame)) + frame
        # in place and aligned; then 3 bytes off and cut every 5 bytes
        (frames / f"{name}_a").write_bytes(bytes([0]) + messages)
        (frames / f"{name}_b").write_bytes(bytes([3 | 5 << 3]) + messages)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
