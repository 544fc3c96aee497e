"""Where a Client takes its key and endpoint from: the arguments, then the
environment, then the profile file; a config_file_path turns the environment
off. Observed from the outside, on the requests the stand-in catalog gets."""

import pytest

import korvane
from peers.catalog import CatalogPeer

pytestmark = pytest.mark.no_build_tree


@pytest.fixture
def home(monkeypatch, tmp_path):
    for name in ("KORVANE_API_KEY", "KORVANE_PROFILE", "KORVANE_API_ENDPOINT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


@pytest.fixture
def peers(monkeypatch):
    # Two catalogs, so that the endpoint each setting names can be told apart.
    with CatalogPeer() as a, CatalogPeer() as b:
        monkeypatch.setenv("SSL_CERT_FILE", a.ca_path)
        yield a, b


def write_profiles(home, text, name="config.yaml"):
    (home / ".korvane").mkdir(exist_ok=True)
    path = home / ".korvane" / name
    path.write_text(text)
    return path


def profiles(a, b):
    return f"""
profiles:
  default:
    api_key: default-key
    api_endpoint: {a.url}
  other:
    api_key: other-key
    api_endpoint: {b.url}
"""


def reached(a, b):
    """Which catalog got the one request, and with which key."""
    (peer,) = [p for p in (a, b) if p.requests]
    return ("a" if peer is a else "b", peer.requests[-1].headers["authorization"].removeprefix("Bearer "))


@pytest.mark.parametrize(
    "env, kwargs, expected",
    [
        ({}, {}, ("a", "default-key")),
        ({"KORVANE_PROFILE": "other"}, {}, ("b", "other-key")),
        ({"KORVANE_API_KEY": "env-key"}, {}, ("a", "env-key")),
        ({"KORVANE_API_KEY": "env-key"}, {"api_key": "arg-key"}, ("a", "arg-key")),
        ({"KORVANE_PROFILE": "default"}, {"profile": "other"}, ("b", "other-key")),
        ({"KORVANE_API_ENDPOINT": "{b}"}, {}, ("b", "default-key")),
        ({"KORVANE_API_ENDPOINT": "{b}", "KORVANE_API_KEY": "env-key"}, {"config_file_path": "{file}"},
         ("a", "default-key")),
        ({}, {"config_file_path": "{file}", "profile": "other"}, ("b", "other-key")),
    ],
)
def test_precedence(home, peers, monkeypatch, env, kwargs, expected):
    a, b = peers
    path = write_profiles(home, profiles(a, b))
    fill = {"b": b.url, "file": str(path)}
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(**fill))
    client = korvane.Client(**{k: v.format(**fill) for k, v in kwargs.items()})
    client.get_branch("main")
    assert reached(a, b) == expected


def test_yml_when_no_yaml(home, peers):
    a, b = peers
    write_profiles(home, profiles(a, b), name="config.yml")
    korvane.Client().get_branch("main")
    assert reached(a, b) == ("a", "default-key")


@pytest.mark.parametrize(
    "profile_text, env, kwargs, message",
    [
        (None, {}, {}, "No API key found"),
        ("profiles:\n  default:\n    api_key: k\n", {}, {"profile": "missing"}, "Profile 'missing' not found"),
        ("profiles: [1, 2]\n", {}, {"api_key": "given"}, "Invalid configuration"),
        (None, {"KORVANE_API_KEY": "bad\nkey"}, {}, "API key contains invalid characters"),
        (None, {}, {"api_key": "ünicode"}, "API key contains invalid characters"),
        (None, {"KORVANE_API_ENDPOINT": "not a uri"}, {"api_key": "k"}, "Invalid URI"),
        (None, {}, {"api_key": "k", "config_file_path": "/nonexistent/config.yaml"}, "Failed to load config file"),
    ],
)
def test_configuration_errors(home, monkeypatch, profile_text, env, kwargs, message):
    if profile_text is not None:
        write_profiles(home, profile_text)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as info:
        korvane.Client(**kwargs)
    assert type(info.value) is ValueError and str(info.value) == message


def test_user_agent_names_the_build_platform(home, peers):
    a, _ = peers
    write_profiles(home, f"profiles:\n  default:\n    api_key: k\n    api_endpoint: {a.url}\n")
    korvane.Client().get_branch("main")
    agent = a.requests[-1].headers["user-agent"]
    assert agent.startswith("korvane-pysdk/0.2.0-rc.1 (HEAD:") and agent.endswith("+, release, linux/x86_64)")
