"""A grpcio job service for the tests, generated from the client's own schema.

It records every call (method, metadata, seconds left until its deadline,
request bytes) and answers from a script: a message, raw bytes, a status,
and delays before the answer. Plain HTTP/2, or TLS with a trustme authority
whose root the client trusts through SSL_CERT_FILE.

    with JobService(tls=True) as svc:
        svc.reply(svc.pb.GetJobsResponse(jobs=[svc.pb.JobInfo(id="j1")]))
        os.environ["SSL_CERT_FILE"] = svc.ca_path
        ... call svc.endpoint ...
        svc.calls[-1].metadata["authorization"]
"""

from __future__ import annotations

import importlib
import os
import sys
import tempfile
import threading
import time
from concurrent import futures
from dataclasses import dataclass, field
from pathlib import Path

import grpc

ROOT = Path(__file__).resolve().parents[2]
PROTO_DIR = ROOT / "proto"
PROTO = "krvn_proto/helmsward/service/v2/helmsward.proto"
SERVICE = "krvn_proto.helmsward.service.v2.V2HelmswardService"
STREAMING = {"SubscribeLogs"}
METHODS = [
    "CancelJob", "GetKorvaneInfo", "TableCreatePlanApply", "GetJobs", "GetLogs", "GetJobContext",
    "QueryRun", "CodeSnapshotRun", "TableCreatePlan", "TableDataImport", "ExternalTableCreate",
    "SubscribeLogs",
]

_generated: dict[str, object] = {}
_lock = threading.Lock()


def messages():
    """The message classes of the schema (helmsward_pb2), generated once per process."""
    with _lock:
        if "pb" not in _generated:
            from grpc_tools import protoc

            out = tempfile.mkdtemp(prefix="korvane-pb-")
            include = Path(protoc.__file__).parent / "_proto"
            status = protoc.main(["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", PROTO])
            if status != 0:
                raise RuntimeError(f"protoc failed on {PROTO}: {status}")
            for d, _, _ in os.walk(out):
                init = Path(d) / "__init__.py"
                if not init.exists():
                    init.touch()
            sys.path.insert(0, out)
            _generated["pb"] = importlib.import_module("krvn_proto.helmsward.service.v2.helmsward_pb2")
        return _generated["pb"]


@dataclass
class Call:
    method: str  # "GetJobs"
    metadata: dict[str, str]
    seconds_left: float | None
    request: bytes
    arrived: float = 0.0  # time.time() when the call reached the handler


@dataclass
class Reply:
    message: object = None  # a message or raw bytes; None sends no message; or a function of the request's bytes
    code: grpc.StatusCode = grpc.StatusCode.OK
    details: str = ""
    head_delay: float = 0.0
    # SubscribeLogs: the items, messages or bytes; a number is a pause of
    # that many seconds
    stream: list = field(default_factory=list)


def _bytes(m) -> bytes:
    return m if isinstance(m, (bytes, bytearray)) else m.SerializeToString()


class JobService:
    def __init__(self, tls: bool = False, workers: int = 16, options=(), port: int = 0):
        self.pb = messages()
        self.calls: list[Call] = []
        self._script = {}
        self._default = Reply()
        self._mutex = threading.Lock()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=workers), options=list(options))
        handlers = {}
        for name in METHODS:
            if name in STREAMING:
                handlers[name] = grpc.unary_stream_rpc_method_handler(self._streaming(name))
            else:
                handlers[name] = grpc.unary_unary_rpc_method_handler(self._unary(name))
        self._server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self.ca_path = None
        if tls:
            import trustme

            self._dir = tempfile.mkdtemp(prefix="korvane-tls-")
            ca = trustme.CA()
            cert = ca.issue_cert("localhost", "127.0.0.1")
            self.ca_path = os.path.join(self._dir, "ca.pem")
            ca.cert_pem.write_to_path(self.ca_path)
            creds = grpc.ssl_server_credentials(
                [(cert.private_key_pem.bytes(), b"".join(p.bytes() for p in cert.cert_chain_pems))]
            )
            self.port = self._server.add_secure_port(f"127.0.0.1:{port}", creds)
            self.endpoint = f"https://localhost:{self.port}"
        else:
            self.port = self._server.add_insecure_port(f"127.0.0.1:{port}")
            self.endpoint = f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        self._server.stop(grace=None)

    def serve_flight_result(self, endpoint: str, job_id: str = "bench"):
        """Every query planned as `job_id`, its events the start of a Flight
        server at `endpoint` (token "t") and then the job's success: what a
        benchmark's reader needs to reach its result."""
        pb = self.pb
        self.reply(pb.QueryRunResponse(job_response_common=pb.JobResponseCommon(job_id=job_id)), method="QueryRun")
        self.reply(Reply(stream=[
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
                flight_server_start=pb.FlightServerStartEvent(endpoint=endpoint, magic_token="t"))),
            pb.SubscribeLogsResponse(runner_event=pb.RunnerEvent(
                job_completion=pb.JobCompleteEvent(success=pb.JobSuccess()))),
        ]), method="SubscribeLogs")

    def reply(self, message=None, method: str | None = None, **kw):
        """The answer of `method` (every method when None): a message, bytes or a Reply."""
        r = message if isinstance(message, Reply) else Reply(message=message, **kw)
        with self._mutex:
            if method is None:
                self._default = r
                self._script.clear()
            else:
                self._script[method] = r

    def _record(self, name, request, context) -> Reply:
        arrived = time.time()
        md = {k: v for k, v in context.invocation_metadata()}
        left = context.time_remaining()
        with self._mutex:
            self.calls.append(Call(name, md, left, bytes(request), arrived))
            return self._script.get(name, self._default)

    def _unary(self, name):
        def handle(request, context):
            r = self._record(name, request, context)
            if r.head_delay:
                time.sleep(r.head_delay)
            if r.code != grpc.StatusCode.OK:
                context.abort(r.code, r.details)
            message = r.message(bytes(request)) if callable(r.message) else r.message
            if message is None:
                return None
            return _bytes(message)

        return handle

    def _streaming(self, name):
        def handle(request, context):
            r = self._record(name, request, context)
            if r.head_delay:
                time.sleep(r.head_delay)
            for item in r.stream:
                if isinstance(item, (int, float)):
                    time.sleep(item)
                    continue
                yield _bytes(item)
            if r.code != grpc.StatusCode.OK:
                context.abort(r.code, r.details)

        return handle


if __name__ == "__main__":
    # A server to poke at by hand: python tests/peers/job_service.py [--tls]
    with JobService(tls="--tls" in sys.argv) as svc:
        svc.reply(svc.pb.GetJobsResponse(jobs=[svc.pb.JobInfo(id="j1")]))
        print(svc.endpoint, svc.ca_path or "", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
