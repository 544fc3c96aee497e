"""A Flight server of our own whose frames are encoded by hand, for answers no
Flight library would send: record batches whose buffers lie, FlightData
messages cut short, garbage or empty in the middle of a stream, streams that
stall, messages past gRPC's usual size limit, results larger than memory.

It is grpcio with generic handlers: every message goes out as the exact bytes
given, so the client's decoder sees them unfiltered. The IPC messages are
made by pyarrow from valid batches; `corrupt` then changes precise bytes of
a body and checks that pyarrow still decodes the batch but full validation
refuses it, so each case breaks exactly what it says.

    case = ipc_messages(SCHEMA, [good, bad, good])           # pyarrow Messages
    case[2] = corrupt(case[2], SCHEMA, column=0, buffer=1, index=3, value=1 << 30)
    with RawFlightPeer([[RawEndpoint(flight_frames(case))]], SCHEMA) as peer:
        ... announce peer.http ...
        peer.gets[0].ended - peer.gets[0].started, peer.gets[0].frames_sent

The same messages as one Arrow IPC stream (`ipc_stream`) serve the peer
channel's node.
"""

from __future__ import annotations

import struct
import threading
import time
from concurrent import futures
from dataclasses import dataclass, field
from typing import Callable, Iterable

import grpc
import pyarrow as pa

SERVICE = "arrow.flight.protocol.FlightService"
CONTINUATION = b"\xff\xff\xff\xff"


# ---- protobuf wire format, just what Flight's messages need ----

def varint(n: int) -> bytes:
    n &= (1 << 64) - 1  # negative int64 values take ten bytes, as protobuf sends them
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def length_field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def varint_field(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def fields(data: bytes) -> dict[int, list]:
    """Field number to values of one message: bytes for length-delimited
    fields, ints for varints. Enough to read a Ticket, Criteria or Action."""
    out: dict[int, list] = {}
    i = 0

    def read_varint() -> int:
        nonlocal i
        shift = value = 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while i < len(data):
        key = read_varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = read_varint()
        elif wire == 2:
            n = read_varint()
            value = data[i:i + n]
            i += n
        else:
            raise ValueError(f"wire type {wire} is not used by these messages")
        out.setdefault(number, []).append(value)
    return out


def flight_data(header: bytes | None = None, body: bytes | None = None, app_metadata: bytes | None = None) -> bytes:
    """FlightData: data_header (2), app_metadata (3), data_body (1000)."""
    out = b""
    if header is not None:
        out += length_field(2, header)
    if app_metadata is not None:
        out += length_field(3, app_metadata)
    if body is not None:
        out += length_field(1000, body)
    return out


def flight_info(schema: pa.Schema, tickets: list[bytes], location: str) -> bytes:
    """FlightInfo with the IPC-encapsulated schema (1), a path descriptor (2),
    one endpoint per ticket (3) and unknown totals (4, 5)."""
    descriptor = varint_field(1, 1) + length_field(3, b"results")
    out = length_field(1, schema.serialize().to_pybytes()) + length_field(2, descriptor)
    for ticket in tickets:
        endpoint = length_field(1, length_field(1, ticket)) + length_field(2, length_field(1, location.encode()))
        out += length_field(3, endpoint)
    return out + varint_field(4, -1) + varint_field(5, -1)


# ---- IPC messages and their corruption ----

@dataclass
class Message:
    """One IPC message: the flatbuffer header and the body, as bytes."""
    header: bytes
    body: bytes = b""


def ipc_messages(schema: pa.Schema, batches: Iterable[pa.RecordBatch]) -> list[Message]:
    """The schema, dictionary and record batch messages that pyarrow writes
    for these batches, in stream order."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return [Message(m.metadata.to_pybytes(), m.body.to_pybytes() if m.body is not None else b"")
            for m in pa.ipc.MessageReader.open_stream(sink.getvalue())]


def _pyarrow_message(message: Message) -> pa.ipc.Message:
    return pa.ipc.read_message(pa.py_buffer(encapsulate(message)))


def _storage_schema(schema: pa.Schema) -> pa.Schema:
    # A record batch body holds a dictionary column's indices only; read with
    # the index type in its place, the body's buffers can be found without
    # the dictionaries.
    return pa.schema([pa.field(f.name, f.type.index_type if pa.types.is_dictionary(f.type) else f.type)
                      for f in schema])


def buffer_span(message: Message, schema: pa.Schema, column: int, buffer: int) -> tuple[int, int]:
    """Where buffer `buffer` of top-level column `column` lies in the
    message's body: (offset, size). pyarrow reads the body without copying,
    so each buffer's address tells its place."""
    m = _pyarrow_message(message)
    batch = pa.ipc.read_record_batch(m, _storage_schema(schema))
    target = batch.column(column).buffers()[buffer]
    return target.address - m.body.address, target.size


def corrupt(message: Message, schema: pa.Schema, *, column: int, buffer: int, index: int, value: int | bytes,
            width: int = 4) -> Message:
    """The message with element `index` of one buffer replaced: an integer
    of `width` bytes (offsets, dictionary indices), or bytes at that byte
    position (string data)."""
    start, size = buffer_span(message, schema, column, buffer)
    body = bytearray(message.body)
    if isinstance(value, bytes):
        at = start + index
        assert at + len(value) <= start + size, "the new bytes must stay inside the buffer"
        body[at:at + len(value)] = value
    else:
        at = start + index * width
        assert at + width <= start + size, "the element must lie inside the buffer"
        body[at:at + width] = value.to_bytes(width, "little", signed=True)
    return Message(message.header, bytes(body))


def encapsulate(message: Message) -> bytes:
    """The message as an IPC stream carries it: continuation marker, the
    header's length padded to 8 bytes, the header, the body."""
    pad = -(8 + len(message.header)) % 8
    header = message.header + b"\x00" * pad
    return CONTINUATION + struct.pack("<i", len(header)) + header + message.body


def ipc_stream(messages: Iterable[Message], *, end: bool = True) -> bytes:
    """The messages as one IPC stream, with the end-of-stream marker unless
    `end` is false (a stream the node keeps open)."""
    return b"".join(encapsulate(m) for m in messages) + (CONTINUATION + b"\x00" * 4 if end else b"")


def refused_by_full_validation(messages: list[Message]) -> bool:
    """pyarrow decodes every batch of the stream, and full validation
    refuses at least one: what a corruption must achieve to test the
    client's validation rather than its decoder."""
    reader = pa.ipc.open_stream(ipc_stream(messages))
    refused = False
    for batch in reader:
        try:
            batch.validate(full=True)
        except pa.ArrowInvalid:
            refused = True
    return refused


def flight_frames(messages: Iterable[Message]) -> list[bytes]:
    return [flight_data(m.header, m.body) for m in messages]


# ---- the server ----

@dataclass
class Stall:
    """A pause in a DoGet's answer: `seconds`, or (None) until the client
    ends the call or the peer stops."""
    seconds: float | None = None


@dataclass
class RawEndpoint:
    # the DoGet's answer: bytes (one gRPC message each) and Stall items, or
    # a function giving them lazily (results larger than memory)
    frames: list | Callable[[], Iterable] = field(default_factory=list)
    ticket: bytes | None = None  # None: a ticket of its own
    delay: float = 0.0  # before the first message


@dataclass
class Get:
    """What the peer saw of one DoGet."""
    ticket: bytes
    started: float  # time.time()
    ended: float | None = None  # when the call ended at the server, finished or cancelled
    frames_sent: int = 0
    finished: bool = False  # the peer sent every frame of its answer


@dataclass
class Call:
    method: str
    metadata: dict[str, list[str]]


class RawFlightPeer:
    def __init__(self, flights: list[list[RawEndpoint]], schema: pa.Schema, workers: int = 16):
        self.flights = flights
        self.schema = schema
        self._by_ticket: dict[bytes, RawEndpoint] = {}
        for i, info in enumerate(flights):
            for j, ep in enumerate(info):
                if ep.ticket is None:
                    ep.ticket = f"t{i}.{j}".encode()
                self._by_ticket[ep.ticket] = ep
        self.calls: list[Call] = []
        self.criteria: list[bytes] = []
        self.actions: list[str] = []
        self.gets: list[Get] = []
        self._mutex = threading.Lock()
        self._stop = threading.Event()
        # The client must take Flight messages over gRPC's default 4 MB; the
        # server itself sends any size.
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers),
                                   options=[("grpc.max_send_message_length", -1)])
        handlers = {name: grpc.unary_stream_rpc_method_handler(getattr(self, "_" + name))
                    for name in ("ListFlights", "DoGet", "DoAction")}
        self._server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self.port = self._server.add_insecure_port("127.0.0.1:0")

    @property
    def http(self) -> str:
        """The endpoint text a runner announces for a plain HTTP/2 server."""
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._server.stop(grace=None)

    def _record(self, method: str, context) -> None:
        md: dict[str, list[str]] = {}
        for k, v in context.invocation_metadata():
            md.setdefault(k, []).append(v)
        with self._mutex:
            self.calls.append(Call(method, md))

    def _ListFlights(self, request: bytes, context):
        self._record("ListFlights", context)
        with self._mutex:
            self.criteria.append(b"".join(fields(request).get(1, [b""])))
        for info in self.flights:
            yield flight_info(self.schema, [ep.ticket for ep in info], f"grpc+tcp://127.0.0.1:{self.port}")

    def _DoAction(self, request: bytes, context):
        self._record("DoAction", context)
        with self._mutex:
            self.actions.append(b"".join(fields(request).get(1, [b""])).decode())
        return iter(())

    def _DoGet(self, request: bytes, context):
        self._record("DoGet", context)
        ticket = b"".join(fields(request).get(1, [b""]))
        get = Get(ticket, time.time())
        with self._mutex:
            self.gets.append(get)

        def ended():
            with self._mutex:
                get.ended = time.time()

        context.add_callback(ended)
        ep = self._by_ticket.get(ticket)
        if ep is None:
            context.abort(grpc.StatusCode.NOT_FOUND, f"unknown ticket {ticket!r}")
        if ep.delay:
            time.sleep(ep.delay)
        frames = ep.frames() if callable(ep.frames) else ep.frames
        for item in frames:
            if isinstance(item, Stall):
                end = None if item.seconds is None else time.monotonic() + item.seconds
                while context.is_active() and not self._stop.is_set() and (end is None or time.monotonic() < end):
                    time.sleep(0.01)
                if not context.is_active():
                    return
                continue
            if not context.is_active():
                return
            yield item
            with self._mutex:
                get.frames_sent += 1
        get.finished = True

    def wait_gets_ended(self, timeout: float = 5.0) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._mutex:
                if self.gets and all(g.ended is not None for g in self.gets):
                    return True
            time.sleep(0.01)
        return False
