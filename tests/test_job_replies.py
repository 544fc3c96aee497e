"""Job-service replies that a gRPC server library would not send, from a bare
HTTP/2 peer: oversized and endless response messages."""

import time

import pytest

import korvane
from korvane import exceptions as E
from peers.raw_h2 import RawJobService

pytestmark = pytest.mark.no_build_tree

TOO_LONG = ("code: 'Operation was attempted past the valid range', message: \"Error, decoded message length too "
            "large: found {} bytes, the limit is: 4194304 bytes\"")
TIMEOUT = "code: 'The operation was cancelled', message: \"Timeout expired\""


@pytest.fixture
def peer(monkeypatch, tmp_path):
    with RawJobService() as p:
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.setenv("KORVANE_API_ENDPOINT", p.endpoint)
        yield p


def info_of_length(total: int) -> bytes:
    """A GetKorvaneInfoResponse whose encoding is `total` bytes long."""
    from peers.job_service import messages

    pb = messages()
    text = "x" * (total - 5)
    while len(pb.GetKorvaneInfoResponse(client_version=text).SerializeToString()) > total:
        text = text[:-1]
    encoded = pb.GetKorvaneInfoResponse(client_version=text).SerializeToString()
    assert len(encoded) == total
    return encoded


# (declared length, bytes sent after the prefix, trickle interval, client time-out, error text)
REPLIES = [
    (4_194_305, b"x" * 4_194_305, None, 30, TOO_LONG.format(4_194_305)),
    # Never complete: the time-out ends the call, however the bytes come.
    (100_000_000, b"", 0.05, 1, TIMEOUT),
    (1000, b"", 0.05, 1, TIMEOUT),
    (4_194_304, b"\x0a", 0.05, 1, TIMEOUT),
]


@pytest.mark.parametrize("declared, body, trickle, timeout, text", REPLIES)
def test_reply_that_cannot_complete(peer, declared, body, trickle, timeout, text):
    peer.answer(declared, body, trickle)
    client = korvane.Client(api_key="k", client_timeout=timeout)
    with pytest.raises(E.KorvaneError) as info:
        client.info()
    assert str(info.value) == text
    if trickle:
        # The client gives the stream up rather than leaving it open.
        until = time.monotonic() + 5
        while peer.resets == 0 and time.monotonic() < until:
            time.sleep(0.01)
        assert peer.resets == 1


def test_message_at_the_limit_is_read(peer):
    body = info_of_length(4_194_304)
    peer.answer(len(body), body)
    client = korvane.Client(api_key="k", client_timeout=30)
    assert len(client.info().client_version) == 4_194_304 - 5
    assert peer.paths == ["/krvn_proto.helmsward.service.v2.V2HelmswardService/GetKorvaneInfo"]
