"""A small network of network namespaces for the direct-path tests: a
"public" namespace with the relay, and a client and a node each behind a
router namespace that does NAT with nftables.

    cli 10.1.0.2 -- 10.1.0.1 crt 203.0.113.2 --+
                                               +-- br0 in pub: 203.0.113.1 (relay)
    nod 10.2.0.2 -- 10.2.0.1 nrt 203.0.113.3 --+

Nothing is connected to the namespace the tests run in, so no packet of
these tests leaves the namespaces they made. Names carry a random part:
other test runs on the machine make their own networks at the same time.

A `Link` puts a slow, lossy line between the client's router and br0 (the
kernel here has no netem): in pub, the router's veth ends in a bridge of
its own, joined to br0 by two tap devices with a wirefilter between them,
which delays each frame. Loss is nftables on the client's router, both
ways.

    crt wan -- veth -- own bridge -- tap A -- vde hub -- wirefilter -- tap B -- br0"""

import asyncio
import dataclasses
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time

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


def can_slow_lines() -> str | None:
    """None when a `Link` can be made here, else why not."""
    for tool in ("vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/setup.sh installs it)"
    return None


@dataclasses.dataclass(frozen=True)
class Link:
    """The client's line to the network: each frame held `delay_ms` each
    way (a round trip of twice that), give or take up to `jitter_ms`, in
    order; `loss` of the packets, a fraction, dropped at random each way,
    whatever their protocol."""

    delay_ms: int = 0
    jitter_ms: int = 0
    loss: float = 0.0

    def __str__(self) -> str:
        text = f"{2 * self.delay_ms} ms round trip"
        return text + (f", {self.loss:.1%} loss each way" if self.loss else "")


class Network:
    """The five namespaces; `client_nat` and `node_nat` are the nftables
    statements of each router's source NAT ("masquerade", "masquerade
    fully-random"). `link` slows the client's line; `tcp` is the TCP
    congestion control every route of the namespaces is pinned to, since a
    new namespace takes the host's default, whatever that is (None: not
    pinned). `tcp_pinned` says what it got: a host may refuse one it has
    not loaded."""

    def __init__(
        self,
        client_nat: str = "masquerade",
        node_nat: str = "masquerade",
        link: Link | None = None,
        tcp: str | None = None,
    ):
        tag = secrets.token_hex(3)
        self.tag = tag
        self.ns = {role: f"kv{tag}{role}" for role in ROLES}
        self.client_nat, self.node_nat = client_nat, node_nat
        self.link, self.tcp = link, tcp
        self.tcp_pinned: str | None = None
        self.line_dir: pathlib.Path | None = None  # the vde sockets, pid files and logs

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

    def exec(self, role: str, *args: str) -> list[str]:
        """The command line that runs `args` in the role's namespace."""
        return ["ip", "netns", "exec", self.ns[role], *args]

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
        if self.link is not None and self.link.delay_ms > 0:
            self._delay_line()
        for router, host, public, lan, nat in (
            ("crt", "cli", CLIENT_PUBLIC, "10.1.0", self.client_nat),
            ("nrt", "nod", NODE_PUBLIC, "10.2.0", self.node_nat),
        ):
            self.ip(router, "link", "add", "wan", "type", "veth", "peer", "name", router, "netns", self.ns["pub"])
            delayed = router == "crt" and self.link is not None and self.link.delay_ms > 0
            self.ip("pub", "link", "set", router, "master", f"kv{self.tag}own" if delayed else "br0", "up")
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

        if self.link is not None and self.link.loss > 0:
            self._lose(self.link.loss)
        if self.tcp is not None:
            self._pin_tcp(self.tcp)

    def _delay_line(self) -> None:
        own, tap_a, tap_b = (f"kv{self.tag}{part}" for part in ("own", "ta", "tb"))
        self.line_dir = pathlib.Path(tempfile.mkdtemp(prefix=f"kv{self.tag}line"))
        self.ip("pub", "link", "add", own, "type", "bridge")
        self.ip("pub", "link", "set", own, "up")
        d = self.line_dir
        # Both leave their standard streams to files: a pipe to us would
        # hold our read open as long as they live. They are the system's
        # tools, not ours: a sanitizer preloaded for the suite would refuse
        # the plug libraries they load.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        with open(d / "switch.log", "wb") as log:
            subprocess.run(
                self.exec("pub", "vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", str(d / "switch"),
                          "--pidfile", str(d / "switch.pid")),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True, timeout=30, env=env,
            )
        self._wait_for_device(tap_a, d / "switch.log")
        self.ip("pub", "link", "set", tap_a, "master", own, "up")
        # wirefilter ends when its standard input does, so it reads from a
        # process that never writes; the shell leads a session of its own,
        # whose group is stopped as one. Frames stay in order (no --nofifo).
        delay = f"{self.link.delay_ms}+{self.link.jitter_ms}" if self.link.jitter_ms else str(self.link.delay_ms)
        line = (f"echo $$ > {d / 'filter.pid'}; "
                f"sleep infinity | exec wirefilter -v {d / 'switch'}:tap://{tap_b} -d {delay}")
        with open(d / "filter.log", "wb") as log:
            subprocess.run(
                self.exec("pub", "setsid", "-f", "sh", "-c", line),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True, timeout=30, env=env,
            )
        self._wait_for_device(tap_b, d / "filter.log")
        self.ip("pub", "link", "set", tap_b, "master", "br0", "up")

    def _wait_for_device(self, name: str, log: pathlib.Path) -> None:
        end = time.monotonic() + 10
        while time.monotonic() < end:
            shown = subprocess.run(["ip", "-n", self.ns["pub"], "link", "show", name], capture_output=True)
            if shown.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(f"no device {name} after 10 s: {log.read_text(errors='replace')}")

    def _lose(self, fraction: float) -> None:
        # In ten-thousandths, so that half a percent is a whole number.
        cut = round(fraction * 10_000)
        self.nft(
            "crt",
            f"""table ip line {{
                chain lose {{
                    type filter hook forward priority filter - 1;
                    iifname "wan" numgen random mod 10000 < {cut} drop;
                    oifname "wan" numgen random mod 10000 < {cut} drop;
                }}
            }}""",
        )

    # A route's congctl is the default of every socket on it, and unlike
    # the namespace's sysctl, which a namespace may only set to what the
    # host allows, any loaded algorithm may be given. Cubic stands in when
    # the one asked for cannot be loaded.
    def _pin_tcp(self, algorithm: str) -> None:
        for choice in dict.fromkeys((algorithm, "cubic")):
            try:
                for role in ROLES:
                    routes = subprocess.run(
                        ["ip", "-n", self.ns[role], "route", "show"], capture_output=True, text=True, check=True
                    ).stdout
                    for route in routes.splitlines():
                        words = route.split()
                        if "congctl" in words:
                            words = words[: words.index("congctl")]
                        self.ip(role, "route", "replace", *words, "congctl", choice)
            except subprocess.CalledProcessError:
                continue
            self.tcp_pinned = choice
            return
        raise RuntimeError(f"cannot pin the TCP congestion control to {algorithm} nor to cubic")

    def count_udp_from(self, address: str) -> None:
        """From now on the client's router counts the bytes of UDP from
        `address` that it forwards (`udp_counted`)."""
        self.nft(
            "crt",
            f"""table ip count {{
                chain through {{
                    type filter hook forward priority filter - 2;
                    ip saddr {address} meta l4proto udp counter;
                }}
            }}""",
        )

    def udp_counted(self) -> int:
        shown = subprocess.run(
            self.exec("crt", "nft", "list", "chain", "ip", "count", "through"),
            capture_output=True, text=True, check=True, timeout=30,
        ).stdout
        return int(shown.split(" bytes ")[1].split()[0])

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
        if self.line_dir is not None:
            for pid_file in ("filter.pid", "switch.pid"):
                try:
                    pid = int((self.line_dir / pid_file).read_text().split()[0])
                except (OSError, ValueError, IndexError):
                    continue
                # The filter's shell leads its group; the switch is alone.
                kill = os.killpg if pid_file == "filter.pid" else os.kill
                try:
                    kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            shutil.rmtree(self.line_dir, ignore_errors=True)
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
