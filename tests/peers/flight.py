"""An Arrow Flight peer for the tests, on loopback."""

import threading

import pyarrow as pa
import pyarrow.flight as flight


class FlightPeer(flight.FlightServerBase):
    def __init__(self, table: pa.Table):
        super().__init__("grpc://127.0.0.1:0")
        self.table = table

    def list_flights(self, context, criteria):
        descriptor = flight.FlightDescriptor.for_path("results")
        endpoint = flight.FlightEndpoint(b"results", [self.location_uri])
        yield flight.FlightInfo(self.table.schema, descriptor, [endpoint], self.table.num_rows, -1)

    def do_get(self, context, ticket):
        return flight.RecordBatchStream(self.table)

    @property
    def location_uri(self) -> str:
        return f"grpc://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread = threading.Thread(target=self.serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self._thread.join(timeout=10)
