"""Benchmark (not a test): the CPU that making a Client and eight threads'
first catalog calls on it spend over HTTPS, where each thread opens its own
connection and so verifies a certificate against the trusted roots (the job
channel reads them too, when the Client is made). The roots
are the system bundle plus the test CA, as a machine with a private CA has
them. The server runs in its own process, so that only the client's CPU is
counted.

    .venv/bin/python bench/catalog_first_calls_tls.py [rounds]
"""

import multiprocessing
import os
import ssl
import sys
import tempfile
import threading
import time

import trustme

THREADS = 8
BODY = b'{"data": {"name": "main", "hash": "6b86b273ff34fce1"}, "metadata": {}}'
RESPONSE = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(BODY), BODY)


def serve(port_queue, port, cert_chain, key):
    """Answers every request with one canned branch over TLS, so that the
    server is not what is measured."""
    import asyncio

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_chain, key)

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if length:
                    await reader.readexactly(length)
                writer.write(RESPONSE)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port, ssl=context)
        port_queue.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def first_calls(make_client):
    barrier = threading.Barrier(THREADS)
    errors = []
    cpu = time.process_time()
    wall = time.perf_counter()
    client = make_client()

    def worker():
        barrier.wait()
        try:
            client.get_branch("main")
        except Exception as e:  # reported below, not swallowed
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = time.process_time() - cpu
    wall = time.perf_counter() - wall
    if errors:
        raise errors[0]
    return cpu, wall


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = tempfile.mkdtemp()
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    chain, key = os.path.join(work, "chain.pem"), os.path.join(work, "key.pem")
    cert.private_key_and_cert_chain_pem.write_to_path(chain)
    cert.private_key_pem.write_to_path(key)
    bundle = os.path.join(work, "roots.pem")
    system = ssl.get_default_verify_paths().cafile
    with open(bundle, "wb") as out:
        if system and os.path.exists(system):
            with open(system, "rb") as f:
                out.write(f.read())
        out.write(ca.cert_pem.bytes())
    with open(bundle, "rb") as f:
        roots = f.read().count(b"BEGIN CERTIFICATE")

    queue = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(queue, 0, chain, key), daemon=True)
    server.start()
    port = queue.get()
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["SSL_CERT_FILE"] = bundle
    os.environ["KORVANE_API_ENDPOINT"] = f"https://localhost:{port}"

    import korvane

    print(f"a new Client and {THREADS} threads' first calls on it, {roots} trusted roots in SSL_CERT_FILE, "
          f"SSL_CERT_DIR={os.environ.get('SSL_CERT_DIR', '')}")
    results = []
    for i in range(rounds):
        cpu, wall = first_calls(lambda: korvane.Client(api_key="bench-key"))
        results.append(cpu)
        print(f"  client {i + 1}: cpu {cpu * 1000:7.1f} ms   wall {wall * 1000:7.1f} ms")
    later = results[1:] or results
    print(f"first client cpu {results[0] * 1000:.1f} ms, later clients cpu {sum(later) / len(later) * 1000:.1f} ms")
    server.terminate()


if __name__ == "__main__":
    main()
