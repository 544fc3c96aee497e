"""The relays' address-discovery service on UDP: the library asks it where
a socket is seen from (through korvane_vantrel_tool), and both test relays,
the Python one and the native one, answer only what cannot amplify."""

import contextlib
import socket
import subprocess

import pytest

from built_tools import UNDER_CI, missing, needs_tool, tool_path
from tests.peers.vantrel_native import native_peers
from tests.peers.vantrel_node import loopback_peers

TOOL = tool_path("korvane_vantrel_tool")

pytestmark = needs_tool("korvane_vantrel_tool")

TXN = bytes(range(1, 13))


@pytest.fixture(scope="module")
def python_relay(tmp_path_factory):
    with loopback_peers(tmp_path_factory.mktemp("ca")) as p:
        yield p.relay.discovery_port


@pytest.fixture(scope="module")
def native_relay(tmp_path_factory):
    if reason := missing("korvane_vantrel_peer"):
        pytest.fail(reason) if UNDER_CI else pytest.skip(reason)
    tmp = tmp_path_factory.mktemp("native")
    with loopback_peers(tmp_path_factory.mktemp("ca2")) as p:
        with native_peers(tmp, p.ca, [(b"", 1)], p.ca_file) as native:
            yield native.discovery


@pytest.fixture(params=["python", "native"])
def service_port(request):
    return request.getfixturevalue(f"{request.param}_relay")


def request(size: int, kind: int = 1) -> bytes:
    return (bytes([kind, 0, 0, 0]) + TXN).ljust(size, b"\0")


@pytest.mark.parametrize(
    "datagram, answered",
    [
        (request(36), True),
        (request(1200), True),
        (request(35), False),
        (request(16), False),
        (b"", False),
        (request(1201), False),
        (request(36, kind=2), False),
        (request(36, kind=0xC0), False),  # looks like a QUIC long header
    ],
    ids=["smallest", "largest", "short", "header-only", "empty", "too-large", "a-reply", "quic"],
)
def test_only_requests_are_answered_and_never_with_more_bytes(service_port, datagram, answered):
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.5)
        s.sendto(datagram, ("127.0.0.1", service_port))
        try:
            reply = s.recv(4096)
        except TimeoutError:
            reply = None
        port = s.getsockname()[1]
    if not answered:
        assert reply is None
        return
    assert len(reply) <= len(datagram)
    assert reply == bytes([2, 0, 0, 0]) + TXN + bytes([4, 0]) + port.to_bytes(2, "big") + bytes([127, 0, 0, 1])


def test_the_library_learns_the_address_its_socket_is_seen_from(service_port):
    result = subprocess.run(
        [str(TOOL), "discover", "127.0.0.1", str(service_port)], capture_output=True, text=True, timeout=30
    )
    lines = result.stdout.splitlines()
    assert result.returncode == 0, result.stdout + result.stderr
    local_port = lines[0].split()[2]
    # On loopback there is no NAT: seen from exactly the socket's own port.
    assert lines == [f"local 0.0.0.0 {local_port}", f"seen 127.0.0.1 {local_port}"]


def test_no_service_there_is_an_error_within_the_time_out():
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)) as quiet:
        quiet.bind(("127.0.0.1", 0))  # takes the datagrams and never answers
        result = subprocess.run(
            [str(TOOL), "discover", "127.0.0.1", str(quiet.getsockname()[1])], capture_output=True, text=True, timeout=30
        )
    assert result.returncode == 1
    assert result.stdout.splitlines()[1] == "error no reply within the time-out"
