"""A long hunt, outside the default suite: fresh processes whose threads make
the process's first Client.run side by side against a grpcio job service, and
a count of those where a run failed. Its short form is the archive test of
tests/test_project_archive.py.

    .venv/bin/python tests/hunt_first_runs.py [processes per row] [parallel]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peers.job_service import JobService  # noqa: E402

CHILD = textwrap.dedent("""
    import sys, threading
    import korvane
    threads, project = int(sys.argv[1]), sys.argv[2]
    client = korvane.Client(api_key="k", client_timeout=30)
    start = threading.Barrier(threads)
    failures = []
    def run():
        start.wait()
        try:
            client.run(project, detach=True)
        except Exception as e:
            failures.append(f"{type(e).__name__}: {e}")
    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers: w.start()
    for w in workers: w.join()
    print("\\n".join(failures))
    sys.exit(1 if failures else 0)
""")


def main() -> int:
    processes = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    status = 0
    with tempfile.TemporaryDirectory() as home, JobService(workers=32) as svc:
        project = pathlib.Path(home) / "project"
        project.mkdir()
        (project / "korvane_project.yml").write_text("project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n")
        (project / "main.py").write_text("print('hello')\n" * 100)
        (project / "q.sql").write_text("select 1\n")
        pb = svc.pb
        svc.reply(pb.CodeSnapshotRunResponse(job_response_common=pb.JobResponseCommon(job_id="j1")),
                  method="CodeSnapshotRun")
        env = dict(os.environ, HOME=home, KORVANE_API_ENDPOINT=svc.endpoint)
        for threads in (2, 8):
            began = time.monotonic()

            def one(_):
                return subprocess.run([sys.executable, "-c", CHILD, str(threads), str(project)], env=env,
                                      capture_output=True, text=True, timeout=120)

            with ThreadPoolExecutor(max_workers=parallel) as pool:
                results = list(pool.map(one, range(processes)))
            failed = [r for r in results if r.returncode != 0]
            runs = sum(c.method == "CodeSnapshotRun" for c in svc.calls)
            svc.calls.clear()
            print(f"{threads} threads: {len(failed)} of {processes} processes failed, "
                  f"{runs} runs reached the service ({time.monotonic() - began:.0f} s)")
            for r in failed[:5]:
                print("   ", (r.stdout + r.stderr).strip().splitlines()[-1:])
            status |= bool(failed)
    return status


if __name__ == "__main__":
    sys.exit(main())
