"""A short session against the local stand-in catalog: it starts the
stand-in on loopback, creates a Client against it, and lists, creates,
merges and deletes branches and tables."""

import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import korvane  # noqa: E402
from korvane import _internal  # noqa: E402
from peers.catalog import CatalogPeer  # noqa: E402


def show_module() -> None:
    print(f"korvane {_internal.__version__}")
    for module in (_internal, _internal.schema, _internal.state, _internal.exceptions):
        names = [n for n in getattr(module, "__all__", []) if isinstance(getattr(module, n), type)]
        print(f"  {module.__name__}: {len(names)} classes")


def session() -> None:
    with CatalogPeer() as catalog:
        os.environ["SSL_CERT_FILE"] = catalog.ca_path
        os.environ["KORVANE_API_ENDPOINT"] = catalog.url
        os.environ["HOME"] = tempfile.mkdtemp(prefix="korvane-demo-")
        client = korvane.Client(api_key="demo-key")
        print(f"stand-in catalog at {catalog.url}")

        print("branches:", [b.name for b in client.get_branches()])
        dev = client.create_branch("dev", "main")
        print("created", dev)
        client.create_namespace("sales", dev)
        table = client.create_external_table_from_metadata("orders", "s3://demo/orders/metadata.json",
                                                           namespace="sales", branch="dev")
        print("registered", table.namespace + "." + table.name)
        print("tables on dev:", [t.name for t in client.get_tables("dev")])
        print("merged into", client.merge_branch("dev", "main"))
        print("tables on main:", [t.name for t in client.get_tables("main")])
        print("dropped, main is now at", client.delete_table("orders", "main", namespace="sales"))
        print("deleted dev:", client.delete_branch("dev"))
        print("branches:", [b.name for b in client.get_branches()])
        try:
            client.get_branch("dev")
        except korvane.exceptions.BranchNotFoundError as e:
            print("as expected:", type(e).__name__, e.code)


if __name__ == "__main__":
    show_module()
    session()
