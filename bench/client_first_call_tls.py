"""Benchmark (not a test): the CPU of a fresh process's Client() and its
first catalog call over HTTPS, beside requests' first HTTPS call, for each
place the trusted roots may come from. Each sample is a new process; the
imports are not timed. Rounds take the readers in turn; the table shows
medians and spread, and the ratio korvane / requests (goal at most 3).

The roots are the system's and a test CA: SSL_CERT_FILE a bundle of both,
SSL_CERT_DIR the system's directory and one with the CA under its hash
(+0600: a key kept 0600 beside it, unreadable unless the bench runs as
root), GRPC_DEFAULT_SSL_ROOTS_FILE_PATH the bundle. requests is given the bundle (verify=).

    .venv/bin/python bench/client_first_call_tls.py [--rounds 11] [--baseline DIR]
"""

import argparse
import json
import multiprocessing
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import trustme

sys.path.insert(0, str(Path(__file__).resolve().parent))
from catalog_first_calls_tls import serve  # noqa: E402  the canned TLS server

READER = """
import json, sys, time
mode, url, bundle = sys.argv[1:4]
if mode == "korvane":
    import korvane
    cpu, wall = time.process_time(), time.perf_counter()
    korvane.Client(api_key="bench-key").get_branch("main")
else:
    import requests
    cpu, wall = time.process_time(), time.perf_counter()
    requests.get(url + "/catalog/v0/trees/main", verify=bundle).raise_for_status()
print(json.dumps({"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall}))
"""

SETTINGS = ("file", "dir", "dir+0600", "file+grpc", "dir+grpc")


def setting_env(setting, work, bundle, ca):
    env = {}
    if setting.startswith("file"):
        env["SSL_CERT_FILE"] = bundle
    if setting.startswith("dir"):
        own = work / f"ca-dir-{setting}"
        own.mkdir(exist_ok=True)
        hashed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"], input=ca.cert_pem.bytes(),
                                capture_output=True, check=True).stdout.decode().strip()
        (own / f"{hashed}.0").write_bytes(ca.cert_pem.bytes())
        if setting.endswith("0600"):
            (own / "key.pem").write_bytes(b"-----BEGIN PRIVATE KEY-----\n")
            os.chmod(own / "key.pem", 0o600)
            os.chmod(work, 0o755)
        env["SSL_CERT_DIR"] = f"{ssl.get_default_verify_paths().capath or '/etc/ssl/certs'}:{own}"
    if setting.endswith("+grpc"):
        env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = bundle
    return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--baseline", help="a directory holding another build's korvane package")
    parser.add_argument("--settings", default=",".join(SETTINGS))
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="korvane-first-call-"))
    os.chmod(work, 0o755)
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    chain, key = str(work / "chain.pem"), str(work / "key.pem")
    cert.private_key_and_cert_chain_pem.write_to_path(chain)
    cert.private_key_pem.write_to_path(key)
    bundle = str(work / "roots.pem")
    system = ssl.get_default_verify_paths().cafile
    Path(bundle).write_bytes((Path(system).read_bytes() if system and os.path.exists(system) else b"")
                             + ca.cert_pem.bytes())
    os.chmod(bundle, 0o644)
    queue = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(queue, 0, chain, key), daemon=True)
    server.start()
    url = f"https://localhost:{queue.get()}"
    base = {k: v for k, v in os.environ.items()
            if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
    base.update(HOME=str(work), KORVANE_API_ENDPOINT=url)
    readers = {"requests": ("requests", base)}
    for setting in args.settings.split(","):
        env = dict(base, **setting_env(setting, work, bundle, ca))
        readers[f"korvane {setting}"] = ("korvane", env)
        if args.baseline:
            readers[f"baseline {setting}"] = ("korvane", dict(env, PYTHONPATH=args.baseline))
    samples = {name: [] for name in readers}
    loads = [os.getloadavg()[0]]
    for _ in range(args.rounds):
        for name, (mode, env) in readers.items():
            command = [sys.executable, "-c", READER, mode, url, bundle]
            out = subprocess.run(command, env=env, capture_output=True, text=True)
            if out.returncode != 0:
                raise SystemExit(f"{name} failed:\n{out.stderr}")
            samples[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
        loads.append(os.getloadavg()[0])
    server.terminate()
    req = statistics.median(s["cpu"] for s in samples["requests"])
    print(f"Client() and its first catalog call over HTTPS, fresh processes, medians of {args.rounds} rounds; "
          f"load (1 min) {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} CPUs")
    print(f"{'reader':<28}{'cpu ms':>9}{'min-max':>16}{'wall ms':>10}{'/ requests':>12}")
    for name in readers:
        cpus = [s["cpu"] * 1000 for s in samples[name]]
        cpu = statistics.median(cpus)
        wall = statistics.median(s["wall"] for s in samples[name]) * 1000
        print(f"{name:<28}{cpu:>9.1f}{min(cpus):>8.1f}-{max(cpus):<7.1f}{wall:>10.1f}{cpu / (req * 1000):>12.2f}")


if __name__ == "__main__":
    main()
