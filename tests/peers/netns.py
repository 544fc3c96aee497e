"""A small network of network namespaces for the direct-path tests: a
"public" namespace with the relay, and a client and a node each behind a
router namespace that does NAT with nftables.

    cli 10.1.0.2 -- 10.1.0.1 crt 203.0.113.2 --+
                                               +-- br0 in pub: 203.0.113.1 (relay)
    nod 10.2.0.2 -- 10.2.0.1 nrt 203.0.113.3 --+

Nothing is connected to the namespace the tests run in, so no packet of
these tests leaves the namespaces they made. Names carry a random part:
other test runs on the machine make their own networks at the same time."""

import asyncio
import os
import secrets
import subprocess
import threading

RELAY = "203.0.113.1"
CLIENT_PUBLIC = "203.0.113.2"
NODE_PUBLIC = "203.0.113.3"

ROLES = ("pub", "crt", "cli", "nrt", "nod")


def sh(*args: str, input: str | None = None) -> None:
    subprocess.run(args, check=True, capture_output=True, text=True, input=input, timeout=30)


def can_make_namespaces() -> str | None:
    """None when namespaces can be made here, else why not."""
    name = f"kvprobe{secrets.token_hex(4)}"
    try:
        sh("ip", "netns", "add", name)
    except (OSError, subprocess.CalledProcessError) as e:
        return f"cannot make network namespaces: {getattr(e, 'stderr', '') or e}".strip()
    sh("ip", "netns", "del", name)
    try:
        sh("nft", "--version")
    except (OSError, subprocess.CalledProcessError) as e:
        return f"nftables is missing: {e}"
    return None


class Network:
    """The five namespaces; `client_nat` and `node_nat` are the nftables
    statements of each router's source NAT ("masquerade", "masquerade
    fully-random")."""

    def __init__(self, client_nat: str = "masquerade", node_nat: str = "masquerade"):
        tag = secrets.token_hex(3)
        self.ns = {role: f"kv{tag}{role}" for role in ROLES}
        self.client_nat, self.node_nat = client_nat, node_nat

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    def ip(self, role: str, *args: str) -> None:
        sh("ip", "-n", self.ns[role], *args)

    def nft(self, role: str, rules: str) -> None:
        sh("ip", "netns", "exec", self.ns[role], "nft", "-f", "-", input=rules)

    # Each router drops what comes unasked to its own public address, as
    # home routers do. That is also what keeps a probe that arrives before
    # the local side has sent one from leaving a connection-tracking entry
    # behind, which would push the local side's mapping to another port.
    def _build(self) -> None:
        for name in self.ns.values():
            sh("ip", "netns", "add", name)
        for role in ROLES:
            self.ip(role, "link", "set", "lo", "up")
        self.ip("pub", "link", "add", "br0", "type", "bridge")
        self.ip("pub", "addr", "add", f"{RELAY}/24", "dev", "br0")
        self.ip("pub", "link", "set", "br0", "up")
        for router, host, public, lan, nat in (
            ("crt", "cli", CLIENT_PUBLIC, "10.1.0", self.client_nat),
            ("nrt", "nod", NODE_PUBLIC, "10.2.0", self.node_nat),
        ):
            self.ip(router, "link", "add", "wan", "type", "veth", "peer", "name", router, "netns", self.ns["pub"])
            self.ip("pub", "link", "set", router, "master", "br0", "up")
            self.ip(router, "addr", "add", f"{public}/24", "dev", "wan")
            self.ip(router, "link", "set", "wan", "up")
            self.ip(router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", self.ns[host])
            self.ip(router, "addr", "add", f"{lan}.1/24", "dev", "lan")
            self.ip(router, "link", "set", "lan", "up")
            self.ip(host, "addr", "add", f"{lan}.2/24", "dev", "eth0")
            self.ip(host, "link", "set", "eth0", "up")
            self.ip(host, "route", "add", "default", "via", f"{lan}.1")
            sh("ip", "netns", "exec", self.ns[router], "sysctl", "-qw", "net.ipv4.ip_forward=1")
            self.nft(
                router,
                f"""table ip nat {{
                    chain post {{ type nat hook postrouting priority srcnat; oifname "wan" {nat}; }}
                }}
                table ip filter {{
                    chain in {{ type filter hook input priority filter; iifname "wan" ct state new drop; }}
                    chain through {{ type filter hook forward priority filter; }}
                }}""",
            )

    def block_udp_between_client_and_node(self) -> None:
        """From now on the client's router drops every UDP datagram to or
        from the node's public address."""
        self.nft(
            "crt",
            f"add rule ip filter through ip daddr {NODE_PUBLIC} meta l4proto udp drop\n"
            f"add rule ip filter through ip saddr {NODE_PUBLIC} meta l4proto udp drop\n",
        )

    def lose_udp(self, percent: int) -> None:
        """From now on the client's router drops `percent` of the UDP
        datagrams it forwards either way, at random. (nftables rather than
        netem, which this machine's kernel does not have.)"""
        self.nft("crt", f"add rule ip filter through meta l4proto udp numgen random mod 100 < {percent} drop\n")

    def remove(self) -> None:
        for name in self.ns.values():
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)

    def run(self, role: str, *args: str, **kwargs) -> subprocess.Popen:
        return subprocess.Popen(["ip", "netns", "exec", self.ns[role], *args], **kwargs)


class NamespaceLoop:
    """An event loop on a thread of its own that lives in one namespace:
    every socket made on it belongs there (a namespace is a thread's)."""

    def __init__(self, name: str):
        self.loop = asyncio.new_event_loop()
        entered = threading.Event()
        failure = []

        def main():
            try:
                with open(f"/run/netns/{name}") as ns:
                    os.setns(ns.fileno(), os.CLONE_NEWNET)
            except OSError as e:
                failure.append(e)
                entered.set()
                return
            entered.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        entered.wait()
        if failure:
            raise failure[0]

    def run(self, coro, timeout: float = 10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout=timeout)

    def close(self) -> None:
        async def settle():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        if self.thread.is_alive():
            self.run(settle())
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(timeout=10)
