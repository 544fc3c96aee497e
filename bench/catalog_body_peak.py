"""Benchmark (not a test): the peak memory of one catalog answer of 256 MiB
and of 1 GiB, plain and gzip, against the records it builds.

A server process on loopback answers the first page of get_branches with one
body of records whose names are 1 MiB each (so the records are few and their
objects cost nothing beside their text; --name-bytes makes them many and
small instead), sent as it is or gzip-encoded; --limit makes it a listing
that asks for that many records of the page only. Each
sample is a fresh client process that reads the page into a list and reports
its RSS before the call, its peak RSS (ru_maxrss) and its RSS with the
records held. "over records" is the peak less what the records keep: the
memory the reading of the body took on top of them.

    .venv/bin/python bench/catalog_body_peak.py [--sizes 256,1024] [--rounds 1] [--name-bytes 1048576] [--limit N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

MIB = 1 << 20

SERVER = textwrap.dedent(r"""
    import gzip, socket, sys, threading, zlib
    mib, encoding, name_bytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    name = "x" * name_bytes
    records = ",".join('{"name":"%d-%s","hash":"h"}' % (i, name) for i in range(mib * (1 << 20) // name_bytes))
    body = ('{"data":[%s],"metadata":{}}' % records).encode()
    del records
    if encoding == "gzip":
        packer = zlib.compressobj(1, zlib.DEFLATED, 31)
        body = packer.compress(body) + packer.flush()
    head = ("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n%s\r\n"
            % (len(body), "content-encoding: gzip\r\n" if encoding == "gzip" else "")).encode()
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def serve(conn):
        with conn:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                data = data.split(b"\r\n\r\n", 1)[1]
                conn.sendall(head)
                view = memoryview(body)
                for at in range(0, len(view), 1 << 20):
                    conn.sendall(view[at:at + (1 << 20)])

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
""")

CLIENT = textwrap.dedent(r"""
    import resource, sys, korvane
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    client = korvane.Client(api_key="bench-key", client_timeout=600)
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else None
    before = rss()
    branches = list(client.get_branches(limit=limit))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    held = rss()
    assert len(branches) == min(int(sys.argv[1]), limit if limit is not None else int(sys.argv[1])), len(branches)
    print(before, peak, held)
""")


def sample(url: str, count: int, home: str, limit: int | None) -> tuple[float, float, float]:
    env = dict(os.environ, HOME=home, KORVANE_API_ENDPOINT=url)
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"):
        env.pop(name, None)
    args = [str(count)] + ([str(limit)] if limit is not None else [])
    out = subprocess.run([sys.executable, "-c", CLIENT, *args], env=env, capture_output=True, text=True,
                         check=True, timeout=1800)
    before, peak, held = (int(v) for v in out.stdout.split())
    return (peak - before) / MIB, (held - before) / MIB, (peak - held) / MIB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="256,1024", help="body sizes in MiB")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--name-bytes", type=int, default=MIB,
                        help="the length of each record's name: 1 MiB makes few records, 64 many small ones")
    parser.add_argument("--limit", type=int, default=None, help="the listing's limit (none: the whole page)")
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="korvane-bench-")
    print(f"{'body':>14} {'peak growth':>12} {'records':>10} {'over records':>13}   (MiB, median of {args.rounds})")
    for mib in (int(s) for s in args.sizes.split(",")):
        for encoding in ("plain", "gzip"):
            server = subprocess.Popen([sys.executable, "-c", SERVER, str(mib), encoding, str(args.name_bytes)],
                                      stdout=subprocess.PIPE,
                                      text=True)
            try:
                port = int(server.stdout.readline())
                url = f"http://127.0.0.1:{port}"
                samples = [sample(url, mib * MIB // args.name_bytes, home, args.limit) for _ in range(args.rounds)]
            finally:
                server.kill()
                server.wait()
            peak, held, over = (statistics.median(s[i] for s in samples) for i in range(3))
            print(f"{mib:>6} MiB {encoding:>5} {peak:>12.0f} {held:>10.0f} {over:>13.0f}")
    print("goal: over records <= 64 MiB")


if __name__ == "__main__":
    main()
