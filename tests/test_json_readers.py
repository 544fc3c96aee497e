"""The JSON readers held to Python's json module: the one-pass reader on the
whole text, and the piece-by-piece reader at every place the text can be cut
and byte by byte, on a table of hard texts and on generated texts and their
one-byte neighbours. Both must accept what json accepts, give its value,
and refuse what it refuses; where the two differ on purpose (a lone
surrogate, a number past a double's range, NaN and the infinities, nesting
past 127 levels) json's reading is narrowed to ours below."""

import json
import math
import random

import pytest

import _korvane_testing as H

MAX_DEPTH = 127


class Refused(Exception):
    pass


def _no_constant(name):
    raise Refused(name)


def _int(text):
    value = int(text)
    if text == "-0":
        return -0.0  # -0 is no negative integer: it stays a floating-point zero
    if -(2**63) <= value < 2**64:
        return value
    return _float(text)


def _float(text):
    value = float(text)
    if not math.isfinite(value):
        raise Refused("number out of range")
    return value


def _canonical(value, depth=0):
    """json's value in the form json_read gives, floats and ints told apart."""
    if isinstance(value, tuple):  # an object's pairs
        if depth >= MAX_DEPTH:
            raise Refused("recursion limit exceeded")
        return ("object", tuple((_text(k), _canonical(v, depth + 1)) for k, v in value))
    if isinstance(value, list):
        if depth >= MAX_DEPTH:
            raise Refused("recursion limit exceeded")
        return ("array", tuple(_canonical(v, depth + 1) for v in value))
    if isinstance(value, str):
        return ("string", _text(value))
    if isinstance(value, bool) or value is None:
        return ("literal", value)
    if isinstance(value, float):
        return ("float", value.hex())
    return ("int", value)


def _text(s):
    if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
        raise Refused("lone surrogate")
    return s


def reference(text: bytes):
    try:
        decoded = text.decode("utf-8")
        value = json.loads(decoded, object_pairs_hook=tuple, parse_int=_int, parse_float=_float,
                           parse_constant=_no_constant)
        return _canonical(value)
    except (ValueError, RecursionError, Refused):
        return "refused"


def ours(text: bytes, cuts):
    try:
        return _canonical(H.json_read(text, cuts))
    except ValueError:
        return "refused"


def check(text: bytes):
    expected = reference(text)
    assert ours(text, None) == expected, text
    for cut in range(len(text) + 1):
        assert ours(text, [cut]) == expected, (text, cut)
    assert ours(text, list(range(1, len(text)))) == expected, (text, "byte by byte")
    return expected


HARD = [
    b"", b" ", b"{}", b"[]", b"[1,]", b'{"a":1,}', b'{"a" 1}', b"[1 2]", b"{1:2}", b"nul", b"nulx", b"true ",
    b"01", b"-", b"-0", b"1.", b"1.e3", b"1e+", b"1E-2", b"1e400", b"-1e400", b"1e-400", b"-1e-400",
    b"18446744073709551615", b"18446744073709551616", b"-9223372036854775808", b"-9223372036854775809",
    b"123456789012345678901234567890e-5", b"[1.5.3]", b'{"a":1-2}', b"NaN", b"Infinity", b"-Infinity",
    b'"\\q"', b'"\\u12G4"', b'"a\x01"', b'"a\n"', b'"a\x7f"', b'"\\ud800"', b'"\\ud800\\u0041"', b'"\\udc00"',
    b'"\\ud83d\\ude00 \\u00e9\\/\\b\\f\\n\\r\\t\\"\\\\"', b'"\xff"', b'"\xc3"', b'"\xc3\xa9"', b'"\xe2\x82"',
    b'"\xed\xa0\x80"', b'"\xf0\x9f\x98\x80"', b'"\xf4\x90\x80\x80"', b'"\xc0\xaf"', b"\xef\xbb\xbf{}",
    b'{"k":1,"k":2}', b'{"":""}', b"[}", b"{]", b"{} x", b"{}\n\t\r ", b"\x0c{}", b"[" * 127 + b"]" * 127,
    b"[" * 128 + b"]" * 128, b'{"a":' * 127 + b"1" + b"}" * 127, b'{"data":[{"name":"a","hash":"1"}],"metadata":{}}',
]


@pytest.mark.parametrize("text", HARD, ids=range(len(HARD)))
def test_hard_texts_read_as_json_reads_them(text):
    check(text)


def _random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 7, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**30])
    if kind == 2:
        return rng.choice([0.5, -2.5e-3, 1e300, 5e-324, 1.7976931348623157e308, 123456.789, -0.0])
    if kind in (3, 4, 5):
        return "".join(rng.choice(["a", "é", "€", "😀", "\n", '"', "\\", "/", "\x00", "\x1f", "\u2028", " "])
                       for _ in range(rng.randrange(6)))
    if kind in (6, 7):
        return [_random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["a", "b", "é", "😀", ""]): _random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def _generated_texts():
    rng = random.Random(52)
    for _ in range(100):
        value = [_random_value(rng, 1) for _ in range(rng.randrange(1, 5))]
        if rng.random() < 0.5:
            value = {str(k): v for k, v in enumerate(value)}
        yield json.dumps(value, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 1])).encode()


NEIGHBOUR_BYTES = b'"\\{}[],:0-.eE u\n\x00\xc3\xff'


def _neighbours(text: bytes, rng):
    """A few texts one byte away: one dropped, one put in, one changed."""
    if not text:
        return
    for _ in range(4):
        at = rng.randrange(len(text))
        byte = NEIGHBOUR_BYTES[rng.randrange(len(NEIGHBOUR_BYTES)):][:1]
        yield text[:at] + text[at + 1:]
        yield text[:at] + byte + text[at:]
        yield text[:at] + byte + text[at + 1:]


def test_generated_texts_and_their_neighbours_read_as_json_reads_them():
    rng = random.Random(7)
    outcomes = {"read": 0, "refused": 0}
    for text in _generated_texts():
        for body in [text, *_neighbours(text, rng)]:
            outcomes["refused" if check(body) == "refused" else "read"] += 1
    # The sweep must reach both sides.
    assert outcomes["read"] > 200 and outcomes["refused"] > 200, outcomes
