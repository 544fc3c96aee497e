"""The native relay and node (korvane_vantrel_peer, built beside
korvane_vantrel_tool) as child processes on loopback. They are for long
streams, where the Python peers would be what is measured; the behaviour
tests use the Python ones."""

import contextlib
import dataclasses
import os
import pathlib
import subprocess

from built_tools import tool_path

PEER = tool_path("korvane_vantrel_peer")


@dataclasses.dataclass
class NativePeers:
    port: int  # the relay's
    discovery: int  # the relay's address-discovery service, UDP
    public: bytes  # the node's key
    procs: list  # relay, node


@contextlib.contextmanager
def native_peers(
    tmp: pathlib.Path,
    ca,
    parts: list[tuple[bytes, int]],
    ca_file: pathlib.Path,
    datagram: int = 1452,
    host: str = "127.0.0.1",
    discovery: int = 0,
    relay_in: list[str] | None = None,
    node_in: list[str] | None = None,
    peer: pathlib.Path = PEER,
):
    """A relay on `host` with a certificate of `ca` for "localhost" and
    `host`, its discovery service on UDP port `discovery` (0: any), and a
    node that answers request 0x03 with each part's bytes repeated its count
    of times. The node trusts the relay through `ca_file`. `relay_in` and
    `node_in` go before each one's command line (to run it in a network
    namespace; the command must exec the peer, so that its end ends the peer).
    `peer` is the korvane_vantrel_peer to run, another build's for a
    reference."""
    cert = ca.issue_cert("localhost", "127.0.0.1", host)
    cert.private_key_pem.write_to_path(str(tmp / "relay-key.pem"))
    cert.cert_chain_pems[0].write_to_path(str(tmp / "relay-cert.pem"))
    args = []
    for i, (data, times) in enumerate(parts):
        (tmp / f"part{i}").write_bytes(data)
        args.append(f"{tmp / f'part{i}'}:{times}")
    procs = []
    try:
        relay = subprocess.Popen(
            (relay_in or []) + [str(peer), "relay", str(tmp / "relay-cert.pem"), str(tmp / "relay-key.pem")]
            + ["--discovery", str(discovery), "--listen", host],
            stdout=subprocess.PIPE,
            text=True,
        )
        procs.append(relay)
        port = int(relay.stdout.readline().split()[1])
        discovery = int(relay.stdout.readline().split()[1])
        node = subprocess.Popen(
            (node_in or []) + [str(peer), "node", str(port), "--datagram", str(datagram), "--discovery", str(discovery)]
            + ["--relay", host, *args],
            stdout=subprocess.PIPE,
            text=True,
            env=dict(os.environ, SSL_CERT_FILE=str(ca_file)),
        )
        procs.append(node)
        key = bytes.fromhex(node.stdout.readline().split()[1])
        yield NativePeers(port, discovery, key, procs)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=10)
