"""An Arrow Flight peer for the tests, on loopback.

It serves a scripted listing: flights of endpoints, each endpoint a list of
record batches with an optional delay before its answer, an error, or
silence. A middleware records every call's method and headers; the
criteria, tickets and actions are recorded too, and the most DoGet calls
that were open at one time.

    with FlightPeer(flights=[[Endpoint([b1]), Endpoint([b2], delay=0.5)]]) as peer:
        ... read peer.http ...
        peer.tickets, peer.actions, peer.calls[0].headers["authorization"]
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field

import pyarrow as pa
import pyarrow.flight as flight


def _has_dictionary(type_: pa.DataType) -> bool:
    if pa.types.is_dictionary(type_):
        return True
    return any(_has_dictionary(type_.field(i).type) for i in range(type_.num_fields))


@dataclass
class Endpoint:
    batches: list = field(default_factory=list)  # pa.RecordBatch items, or a pa.Table
    ticket: bytes | None = None  # None: a ticket of its own; b"": no ticket
    delay: float = 0.0  # before the answer
    error: str | None = None  # the DoGet fails with this text
    silent: bool = False  # the DoGet never answers (until the peer stops)


@dataclass
class Call:
    method: str  # "ListFlights", "DoGet", "DoAction"
    headers: dict[str, list[str]]


class _Recorder(flight.ServerMiddlewareFactory):
    def __init__(self, peer):
        self.peer = peer

    def start_call(self, info, headers):
        name = str(info.method).rsplit(".", 1)[-1]
        method = {"LIST_FLIGHTS": "ListFlights", "DO_GET": "DoGet", "DO_ACTION": "DoAction"}.get(name, name)
        with self.peer._mutex:
            self.peer.calls.append(Call(method, {k.lower(): list(v) for k, v in headers.items()}))
        return None


class FlightPeer(flight.FlightServerBase):
    def __init__(self, table: pa.Table | None = None, *, flights: list[list[Endpoint]] | None = None,
                 schema: pa.Schema | None = None):
        self._mutex = threading.Lock()
        self._stop = threading.Event()
        super().__init__("grpc://127.0.0.1:0", middleware={"recorder": _Recorder(self)})
        if flights is None:
            flights = [] if table is None else [[Endpoint(table.to_batches() or [], ticket=b"results")]]
        self.flights = flights
        self.schema = schema if schema is not None else (table.schema if table is not None else self._first_schema())
        self._by_ticket: dict[bytes, Endpoint] = {}
        for i, info in enumerate(self.flights):
            for j, ep in enumerate(info):
                if ep.ticket is None:
                    ep.ticket = f"t{i}.{j}".encode()
                if ep.ticket:
                    self._by_ticket[ep.ticket] = ep
        self.calls: list[Call] = []
        self.criteria: list[bytes] = []
        self.tickets: list[bytes] = []
        self.actions: list[str] = []
        self.open_gets = 0
        self.most_open_gets = 0

    def _first_schema(self) -> pa.Schema:
        for info in self.flights:
            for ep in info:
                batches = ep.batches.to_batches() if isinstance(ep.batches, pa.Table) else ep.batches
                if batches:
                    return batches[0].schema
        return pa.schema([])

    def list_flights(self, context, criteria):
        with self._mutex:
            self.criteria.append(bytes(criteria))
        for info in self.flights:
            endpoints = [flight.FlightEndpoint(ep.ticket, [self.location_uri]) for ep in info]
            yield flight.FlightInfo(self.schema, flight.FlightDescriptor.for_path("results"), endpoints, -1, -1)

    def do_get(self, context, ticket):
        with self._mutex:
            self.tickets.append(ticket.ticket)
            self.open_gets += 1
            self.most_open_gets = max(self.most_open_gets, self.open_gets)
        ep = self._by_ticket.get(ticket.ticket)
        try:
            if ep is None:
                raise flight.FlightServerError(f"unknown ticket {ticket.ticket!r}")
            if ep.silent:
                self._stop.wait(60)
            if ep.delay:
                time.sleep(ep.delay)
            if ep.error:
                raise flight.FlightServerError(ep.error)
        except BaseException:
            self._closed()
            raise
        batches = ep.batches.to_batches() if isinstance(ep.batches, pa.Table) else list(ep.batches)
        # Each endpoint answers with its own batches' schema, which may differ
        # from the listed one.
        schema = batches[0].schema if batches else self.schema
        if any(_has_dictionary(f.type) for f in schema):
            # A generator's stream sends no dictionary batch; a reader's does,
            # and a replacement whenever a batch's dictionary changes.
            return flight.RecordBatchStream(pa.RecordBatchReader.from_batches(schema, self._batches(batches)))
        return flight.GeneratorStream(schema, self._batches(batches))

    def _batches(self, batches):
        try:
            yield from batches
        finally:
            self._closed()

    def _closed(self):
        with self._mutex:
            self.open_gets -= 1

    def do_action(self, context, action):
        with self._mutex:
            self.actions.append(action.type)
        return []

    @property
    def location_uri(self) -> str:
        return f"grpc://127.0.0.1:{self.port}"

    @property
    def http(self) -> str:
        """The endpoint text a runner announces for a plain HTTP/2 server."""
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread = threading.Thread(target=self.serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.shutdown()
        self._thread.join(timeout=10)
