"""The trusted roots of a system laid out as another Linux's: with neither
SSL_CERT_FILE nor SSL_CERT_DIR set, and nothing where the TLS library was
built to look, a Client trusts what that system's store holds, over the
catalog's HTTPS and the job channel's TLS alike.

Each row runs in a private mount namespace: /etc seen through an overlay
whose /etc/ssl and /etc/pki are gone (with them Debian's bundle and
directory, and any other layout's), libssl's own directory hidden, and the test authority at the row's place. Nothing of the
host's file system is changed."""
import os
import shutil
import subprocess
import sys

import pytest

from built_tools import UNDER_CI

pytestmark = pytest.mark.no_build_tree

TESTS = os.path.dirname(os.path.abspath(__file__))

# Where the authority is put: a bundle file or a directory of single
# certificates, as each layout names them; None puts it nowhere.
LAYOUTS = {
    "Fedora and RHEL bundle": "/etc/pki/tls/certs/ca-bundle.crt",
    "RHEL extracted bundle": "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "openSUSE bundle": "/etc/ssl/ca-bundle.pem",
    "Alpine and Arch bundle": "/etc/ssl/cert.pem",
    "Fedora and RHEL directory": "/etc/pki/tls/certs/test-authority.pem",
    "nowhere": None,
}

# Lays the system out, then runs the rest of the command line in it.
NAMESPACE_SETUP = r"""
set -eu
ca="$1" place="$2" scratch="$3"; shift 3
mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
rm -rf /etc/ssl /etc/pki
for dir in /usr/lib/ssl /usr/share/ca-certificates /var/lib/ca-certificates; do
  if [ -d "$dir" ]; then mount -t tmpfs tmpfs "$dir"; fi
done
if [ "$place" != - ]; then
  mkdir -p "$(dirname "$place")"
  cp "$ca" "$place"
fi
exec "$@"
"""

CALLS = """
import os, sys
sys.path.insert(0, %(tests)r)
import korvane, korvane.exceptions
outcomes = []
for name, endpoint in [("catalog", %(catalog)r), ("job service", %(jobs)r)]:
    os.environ["KORVANE_API_ENDPOINT"] = endpoint
    try:
        client = korvane.Client(api_key="k", client_timeout=20)
        if name == "catalog":
            assert client.get_branch("main").name == "main"
        else:
            assert client.get_job("j1").id == "j1"
        outcomes.append(name + ": ok")
    except korvane.exceptions.KorvaneError as error:
        outcomes.append(f"{name}: {type(error).__name__}: {error}")
print("\\n".join(outcomes))
"""


def _namespace_problem() -> str | None:
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    if shutil.which("unshare") is None:
        return "needs unshare (util-linux)"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a mount namespace: {probe.stderr.strip()}"
    return None


@pytest.fixture(scope="module")
def peers():
    from peers.catalog import CatalogPeer
    from peers.job_service import JobService

    problem = _namespace_problem()
    if problem:
        if UNDER_CI:
            pytest.fail(problem, pytrace=False)
        pytest.skip(problem)
    with CatalogPeer(tls=True) as catalog, JobService(tls=True) as jobs:
        jobs.reply(jobs.pb.GetJobsResponse(jobs=[jobs.pb.JobInfo(id="j1")]), method="GetJobs")
        yield catalog, jobs


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_client_trusts_the_store_of_another_layout(peers, tmp_path, layout):
    catalog, jobs = peers
    catalog.script(200, {"data": {"name": "main", "hash": "abc"}, "metadata": {}})
    # One file that holds both authorities, as a system bundle would.
    bundle = tmp_path / "authorities.pem"
    bundle.write_bytes(open(catalog.ca_path, "rb").read() + open(jobs.ca_path, "rb").read())
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["HOME"] = str(tmp_path)
    code = CALLS % {"tests": TESTS, "catalog": catalog.url, "jobs": jobs.endpoint}
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SETUP, "sh",
               str(bundle), LAYOUTS[layout] or "-", str(tmp_path / "overlay"), sys.executable, "-c", code]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    outcomes = result.stdout.splitlines()
    if LAYOUTS[layout] is None:
        # No roots at all: the Client is not made, as with an empty store anywhere.
        assert outcomes == ["catalog: KorvaneError: transport error", "job service: KorvaneError: transport error"]
    else:
        assert outcomes == ["catalog: ok", "job service: ok"], result.stderr
