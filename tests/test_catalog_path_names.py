"""Names that travel as path segments of catalog requests: every Client method
from its method record, every parameter whose text lands in a request path,
found by sending marked names to the stand-in catalog. A name that a hop
which normalises the path would read as another resource (the parent, the
collection) is refused before anything is sent; any other name is sent
percent-encoded and survives that normalisation unchanged."""

from urllib.parse import urljoin

import pytest
import urllib3.util

import _korvane_testing
import korvane
from peers.catalog import Catalog, CatalogPeer, clean_client_environment

# The texts a parameter of these types is sent as: a name, a ref or a plain text.
NAME_TYPES = {"str", "str | Branch", "str | Tag", "str | Ref", "str | Table", "str | Namespace"}

# What the other required parameters get: anything that converts.
FILLERS = {"bool": False, "int": 1, "dict[str, str]": {}, "Sequence[str]": ["c"], "str | Job": "job-1",
           "_JobIds": "job-1", "TableCreatePlanState | str": "plan-1", "dict[str, _RunParameter]": {}}


def marker(param):
    return f"zq-{param}"


def name_params(record):
    return [p["name"] for p in record["params"] if p["type"] in NAME_TYPES]


def arguments(record, tmp_path, names):
    """Positional and keyword arguments: `names` for the name parameters,
    their markers for the others, a filler for the other required ones."""
    args, kwargs = [], {}
    for p in record["params"]:
        if p["type"] in NAME_TYPES:
            value = names.get(p["name"], marker(p["name"]))
        elif p["default"] is not None:
            continue
        elif p["type"] == "StrOrBytesPath":
            value = str(tmp_path / "absent")
        else:
            value = FILLERS[p["type"]]
        if p["passing"] == "keyword_only":
            kwargs[p["name"]] = value
        else:
            args.append(value)
    return args, kwargs


def seed(peer, record):
    """A fresh catalog where every marked name is a branch, a tag and a
    namespace, so that a method goes on to the requests that follow its first."""
    catalog = Catalog()
    root = catalog.branches["main"]
    for name in name_params(record):
        catalog.branches[marker(name)] = root
        catalog.tags[marker(name)] = root
        catalog.contents[root]["namespaces"].add(marker(name))
    peer.catalog = catalog


def call(client, peer, record, tmp_path, names):
    """The error raised (or None) and the requests the call sent."""
    seed(peer, record)
    before = len(peer.requests)
    args, kwargs = arguments(record, tmp_path, names)
    raised = None
    try:
        result = getattr(client, record["name"])(*args, **kwargs)
        if record["name"] == "query_to_generator":
            list(result)
    except Exception as e:  # noqa: BLE001 - a refused or failed call is what is looked at
        raised = e
    return raised, peer.requests[before:]


def segments(target):
    return target.partition("?")[0].split("/")


@pytest.fixture(scope="module")
def peer():
    # Plain HTTP: the job-service methods then fail at once instead of
    # waiting out a handshake, and none of them reaches the catalog.
    with CatalogPeer(tls=False) as p:
        yield p


@pytest.fixture(scope="module")
def client(peer, tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        clean_client_environment(mp, tmp_path_factory.mktemp("home"))
        mp.setenv("KORVANE_API_ENDPOINT", peer.url)
        yield korvane.Client(api_key="test-key", client_timeout=2)


@pytest.fixture(scope="module")
def path_parameters(client, peer, tmp_path_factory):
    """(method record, parameter, request index, segment index) for every
    marked name that arrived as a whole path segment."""
    found = []
    tmp_path = tmp_path_factory.mktemp("calls")
    for record in _korvane_testing.client_method_records():
        if not name_params(record):
            continue
        _, sent = call(client, peer, record, tmp_path, {})
        for param in name_params(record):
            spots = [(i, segments(r.target).index(marker(param)))
                     for i, r in enumerate(sent) if marker(param) in segments(r.target)]
            if spots:
                found.append((record, param, *spots[0]))
    return found


# Every method a name of which is a path parameter, with those parameters: a
# floor under the search, which finds any that a new method adds.
KNOWN = {
    ("get_branch", "branch"), ("has_branch", "branch"), ("delete_branch", "branch"), ("rename_branch", "branch"),
    ("merge_branch", "source_ref"), ("merge_branch", "into_branch"),
    ("get_tag", "tag"), ("has_tag", "tag"), ("delete_tag", "tag"), ("rename_tag", "tag"),
    ("get_namespaces", "ref"), ("get_namespace", "namespace"), ("get_namespace", "ref"),
    ("has_namespace", "namespace"), ("has_namespace", "ref"), ("create_namespace", "branch"),
    ("delete_namespace", "namespace"), ("delete_namespace", "branch"),
    ("get_tables", "ref"), ("get_table", "table"), ("get_table", "ref"), ("has_table", "table"), ("has_table", "ref"),
    ("delete_table", "table"), ("delete_table", "branch"),
    ("revert_table", "table"), ("revert_table", "source_ref"), ("revert_table", "into_branch"),
    ("create_external_table_from_metadata", "table"), ("create_external_table_from_metadata", "namespace"),
    ("create_external_table_from_metadata", "branch"),
    ("get_commits", "ref"),
}


def test_every_known_path_parameter_is_found(path_parameters):
    assert KNOWN <= {(record["name"], param) for record, param, _, _ in path_parameters}


# Texts that some hop would read as another resource: a dot segment (RFC 3986
# removal, routers that clean paths) or nothing (routers that strip the
# trailing slash then answer for the collection).
REFUSED = [".", "..", ""]


def test_refused_names_send_nothing(client, peer, path_parameters, tmp_path):
    for record, param, _, _ in path_parameters:
        for text in REFUSED:
            raised, sent = call(client, peer, record, tmp_path, {param: text})
            where = f"{record['name']}({param}={text!r})"
            assert sent == [], where
            assert type(raised) is ValueError, where
            shown = repr(text) if text else "the empty text"
            assert str(raised) == (f"argument '{param}': {shown} cannot be sent as a name: in a request path it names "
                                   "another resource"), where


# (name, its segment on the wire): dots that are not a whole segment, a "%"
# that could be read as an encoded dot, a slash that would make one.
SENT = [("...", "..."), (".a", ".a"), ("%2e", "%252e"), ("a/..", "a%2F.."), ("%2E%2e", "%252E%252e")]


def test_other_names_are_sent_encoded(client, peer, path_parameters, tmp_path):
    for record, param, request, segment in path_parameters:
        for text, wire in SENT:
            _, sent = call(client, peer, record, tmp_path, {param: text})
            where = f"{record['name']}({param}={text!r})"
            target = sent[request].target
            assert segments(target)[segment] == wire, where
            # Both reference normalisers leave the path as it was sent.
            path = target.partition("?")[0]
            assert urljoin("http://h/", path) == "http://h" + path, where
            assert urllib3.util.parse_url(path).path == path, where


@pytest.mark.parametrize("text", REFUSED[:2])
def test_the_refused_dot_segments_are_what_normalisers_rewrite(text):
    # The refusal is not wider than the harm: the reference normalisers
    # rewrite exactly these paths among the texts above.
    path = f"/catalog/v0/branches/{text}"
    assert urljoin("http://h/", path) != "http://h" + path
    assert urllib3.util.parse_url(path).path != path
