"""A job-service peer for the tests: a grpcio server generated from the
project's own .proto files, on loopback."""

import importlib
import pathlib
import sys
import tempfile
from concurrent import futures

import subprocess

import grpc

PROTO_ROOT = pathlib.Path(__file__).resolve().parents[2] / "proto"
_generated: pathlib.Path | None = None


def generated_modules():
    """Generates the Python messages and stubs once per process."""
    global _generated
    if _generated is None:
        _generated = pathlib.Path(tempfile.mkdtemp(prefix="korvane-proto-"))
        protos = [str(p.relative_to(PROTO_ROOT)) for p in PROTO_ROOT.rglob("*.proto")]
        # In a child process: the compiler extension does not share a
        # process well with everything else the tests load.
        subprocess.run(
            [sys.executable, "-m", "grpc_tools.protoc", f"-I{PROTO_ROOT}", f"--python_out={_generated}",
             f"--grpc_python_out={_generated}", *protos],
            check=True,
        )
        sys.path.insert(0, str(_generated))
    pb2 = importlib.import_module("krvn_proto.helmsward.service.v2.helmsward_pb2")
    grpc_pb2 = importlib.import_module("krvn_proto.helmsward.service.v2.helmsward_pb2_grpc")
    return pb2, grpc_pb2


class JobServicePeer:
    def __init__(self, client_version: str = "peer-1.0"):
        pb2, grpc_pb2 = generated_modules()
        self.requests = []

        peer = self

        class Servicer(grpc_pb2.V2HelmswardServiceServicer):
            def GetKorvaneInfo(self, request, context):
                peer.requests.append(("GetKorvaneInfo", dict(context.invocation_metadata())))
                return pb2.GetKorvaneInfoResponse(client_version=client_version)

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        grpc_pb2.add_V2HelmswardServiceServicer_to_server(Servicer(), self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop(grace=None)

    @property
    def target(self) -> str:
        return f"127.0.0.1:{self.port}"
