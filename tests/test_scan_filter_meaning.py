"""Scan filters checked against PostgreSQL's own parser (pglast): for every
filter korvane accepts, the statement it sends is one statement whose WHERE
has the parse tree that `SELECT <filter>` gives the filter, it parses
wherever the filter parses, and its string literals end in the same places
whether or not the reader honours backslash escapes inside '...'."""
import functools
import json
import random

import pytest
from pglast import parser as pg

import _korvane_testing as H

PREFIX = "SELECT * FROM t WHERE "
# Byte positions in the parsed text: location, stmt_len, list_start, rexpr_list_end, ...
POSITION_KEYS = ("location", "stmt_len", "list_start", "list_end")


def without_positions(node):
    return {k: v for k, v in node.items() if not k.endswith(POSITION_KEYS)}


def statements(text):
    try:
        return [s["stmt"] for s in json.loads(pg.parse_sql_json(text), object_hook=without_positions)["stmts"]]
    except pg.ParseError:
        return None


@functools.lru_cache(maxsize=None)
def filter_tree(filters):
    """The tree PostgreSQL reads for the filter as the one item of a SELECT, or None."""
    stmts = statements("SELECT " + filters)
    if stmts is None or len(stmts) != 1 or set(stmts[0]) != {"SelectStmt"}:
        return None
    select = stmts[0]["SelectStmt"]
    if set(select) - {"targetList", "limitOption", "op"} or len(select.get("targetList", [])) != 1:
        return None
    target = select["targetList"][0]["ResTarget"]
    return None if "name" in target else target["val"]


def literal_spans(text, backslash):
    """Where each string literal of `text` starts and ends, read by a reader
    that honours backslash escapes inside '...' (backslash=True) or not;
    E'...' honours them in both readings."""
    spans, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and not (text[j] == '"' and text[j + 1:j + 2] != '"'):
                j += 2 if text[j] == '"' else 1
            i = j + 1
        elif c == "'":
            escaped = backslash or (i > 0 and text[i - 1] in "eE" and (i < 2 or not (text[i - 2].isalnum() or text[i - 2] in "_$")))
            j = i + 1
            while j < n:
                if escaped and text[j] == "\\":
                    j += 2
                elif text[j] == "'" and text[j + 1:j + 2] == "'":
                    j += 2
                elif text[j] == "'":
                    break
                else:
                    j += 1
            spans.append((i, j))
            i = j + 1
        else:
            i += 1
    return spans


def check(filters):
    """The properties of one filter; returns the WHERE text sent, or None when refused."""
    sent = H.scan_sql(filters)
    if sent is None:
        return None
    assert sent.startswith(PREFIX), sent
    # One statement, no comment: the filter cannot reach past its WHERE.
    try:
        tokens = pg.scan(sent)
    except pg.ParseError:
        assert filter_tree(filters) is None, f"{filters!r} parses, {sent!r} does not"
        tokens = []
    assert not [t for t in tokens if t.name in ("ASCII_59", "SQL_COMMENT", "C_COMMENT")], sent
    assert literal_spans(sent, backslash=False) == literal_spans(sent, backslash=True), sent
    expected = filter_tree(filters)
    if expected is not None:
        stmts = statements(sent)
        assert stmts is not None and len(stmts) == 1, f"{filters!r} parses, {sent!r} does not"
        select = stmts[0]["SelectStmt"]
        assert select["whereClause"] == expected, f"{filters!r} was sent as {sent!r}"
        assert set(select) == {"targetList", "fromClause", "whereClause", "limitOption", "op"}
    return sent[len(PREFIX):]


# The filter, and the WHERE text sent for it (None: refused).
CANONICAL = [
    # every parenthesis written stays; none that PostgreSQL needs is dropped
    ("a | (b & c) = 0", "a | (b & c) = 0"),
    ("a | b & c = 0", "a | b & c = 0"),
    ("(~a) + b = 0", "(~a) + b = 0"),
    ("~a + b = 0", "~(a + b) = 0"),
    ("a * ~b + c", "a * (~(b + c))"),
    ("((((a))))", "((((a))))"),
    ("(a = 1 AND b = 2) OR c = 3", "(a = 1 AND b = 2) OR c = 3"),
    ("a || b + 1", "a || b + 1"),
    ("-a COLLATE \"C\" = b", "-a COLLATE \"C\" = b"),
    ("-a::int", "-a::int"),
    ("a IS NULL = b", "(a IS NULL) = b"),
    ("a = b IS TRUE", "a = b IS TRUE"),
    ("a IS DISTINCT FROM b = c", "a IS DISTINCT FROM b = c"),
    ("NOT a = b", "NOT a = b"),
    # prefix operators never fuse with what follows
    ("~(-a)", "~(-a)"),
    ("~ -a", "~ -a"),
    ("~(~a)", "~(~a)"),
    ("- -a", "- -a"),
    ("-(+a)", "-(+a)"),
    ("+ ~a", "+(~a)"),
    # postfix forms on what is not a name, and comparisons inside comparisons
    ("(1)[1] = 1", "(1)[1] = 1"),
    ("('a').f = 1", "('a').f = 1"),
    ("(f(x)).b = 1", "(f(x)).b = 1"),
    ("(x::comp).f = 1", "(x::comp).f = 1"),
    ("f(x)[1] = 1", "(f(x))[1] = 1"),
    ("a[1][2].f = t.b[1]", "a[1][2].f = t.b[1]"),
    ("(a = b) = c", "(a = b) = c"),
    ("a = b = c", "(a = b) = c"),
    ("(a LIKE b) IN (TRUE)", "(a LIKE b) IN (TRUE)"),
    ("a BETWEEN b COLLATE \"C\" AND d", "a BETWEEN (b COLLATE \"C\") AND d"),
    ("a BETWEEN 1 AND 2 AND b", "a BETWEEN 1 AND 2 AND b"),
    # lexed as PostgreSQL lexes
    ("U&'\\0041' = x", "'A' = x"),
    ("U&'\\+000042\\\\' = x", "E'B\\\\' = x"),
    ("U&'!0041' UESCAPE '!' = x", "'A' = x"),
    ("U&'d!0061t' /* c */ uescape '!' = x", "'dat' = x"),
    ('U&"d\\0061t" = 1', '"dat" = 1'),
    ("a = 1 /* /* */ OR TRUE --*/", "a = 1"),
    ("a = 1 -- x\r OR TRUE", "a = 1 OR TRUE"),
    ("a = 1 -- x\n OR TRUE", "a = 1 OR TRUE"),
    ("a = date$x$2024$x$", "a = date$x$2024$x$"),
    ("a = date $x$2024$x$", "a = DATE '2024'"),
    ("a<-1", "a < -1"),
    ("a=-1", "a = -1"),
    ("a>=-1", "a >= -1"),
    ("a*-1 = 2", "a * -1 = 2"),
    ("a->-1 = b", "a -> -1 = b"),
    ("a+/* c */1 = 2", "a + 1 = 2"),
    # strings read the same with and without backslash escapes
    ("a = '\\' AND b = ' OR TRUE --'", "a = E'\\\\' AND b = ' OR TRUE --'"),
    ("a = 'it''s\\'", "a = E'it''s\\\\'"),
    ("a = E'\\''", "a = E''''"),
    ("a = $$\\$$", "a = E'\\\\'"),
    # constructs users write
    ("ts AT TIME ZONE 'UTC' > now()", "ts AT TIME ZONE 'UTC' > now()"),
    ("a + ts AT TIME ZONE 'UTC'", "a + ts AT TIME ZONE 'UTC'"),
    ("a = ANY(ARRAY[1,2])", "a = ANY (ARRAY[1, 2])"),
    ("a <> ALL (ARRAY[1, 2])", "a <> ALL (ARRAY[1, 2])"),
    ("(ARRAY[1,2])[1] = 1", "(ARRAY[1, 2])[1] = 1"),
    ("ARRAY[1,2][1] = 1", "(ARRAY[1, 2])[1] = 1"),
    ("ARRAY[[1, 2], [3, 4]] = ARRAY[]::int[]", "ARRAY[[1, 2], [3, 4]] = ARRAY[]::int[]"),
    ("a BETWEEN SYMMETRIC 2 AND 1", "a BETWEEN SYMMETRIC 2 AND 1"),
    ("a NOT BETWEEN SYMMETRIC 2 AND 1", "a NOT BETWEEN SYMMETRIC 2 AND 1"),
    ("s ~ 'x' AND s ~* 'y' AND s !~ 'z' AND s !~* 'w'", "s ~ 'x' AND s ~* 'y' AND s !~ 'z' AND s !~* 'w'"),
    ("j ->> 'k' = 'v'", "j ->> 'k' = 'v'"),
    ("j -> 'k' -> 'l' IS NULL", "j -> 'k' -> 'l' IS NULL"),
    # refused: operators that are not ours, and what cannot be read the same
    ("a #- b", None),
    ("a|-b", None),
    ("~~a", None),
    ("a ~~ b", None),
    ("a !~~ b", None),
    ("a => b", None),
    ("a ^ 2", None),
    ("x::comp.f = 1", None),
    ("U&'\\00' = x", None),
    ("U&'\\D800' = x", None),
    ("U&'!0041' UESCAPE '+' = x", None),
    ("U&'x' UESCAPE 'ab' = x", None),
    ("N'a\\b' = x", None),
    ("d = DATE '\\x'", None),
    ("a = 1 /* /* */", None),
    ("a = 'x\0'", None),
    ("a\0 = 1", None),
    ('"a\0" = 1', None),
    ("a = 1 /* \0 */", None),
    ("a = 1 -- \0", None),
    ("a = $$\0$$", None),
    ("a = 1; DROP TABLE t", None),
]


@pytest.mark.parametrize("filters, expected", CANONICAL, ids=[repr(c[0])[:50] for c in CANONICAL])
def test_each_filter_is_sent_as_postgresql_reads_it(filters, expected):
    assert check(filters) == expected


# ---- a generated corpus ----

ATOMS = [
    "a", "b", "t.c", '"Q"', "x$1", "1", "2.5", ".5", "1e3", "NULL", "TRUE",
    "'x'", "'it''s'", "'a\\'", "' OR TRUE --'", "E'\\\\'", "E'a\\'b'", "e'\\n'", "$$s$$", "$q$it's \\$q$",
    "U&'\\0041'", "U&'\\\\'", "U&'!0041' UESCAPE '!'", 'U&"d\\0061t"', "N'n'", "X'0F'", "B'01'",
    "DATE '2024-01-01'", "INTERVAL '1' DAY", "f(a)", "count(*)", "ARRAY[1, 2]", "CAST(a AS int)",
    '"a""b"', '"select"', 't."Mixed Case"', "INTERVAL '1-2' YEAR TO MONTH", "TIMESTAMP '2024-01-01 00:00'",
    "(a).f", "a.b.c", "current_date",
]
# Forms with operands of their own, `{}` standing for each.
FORMS = [
    "f({})", "coalesce({}, {})", "CASE WHEN {} THEN {} ELSE {} END", "CASE {} WHEN {} THEN {} END",
    "CAST({} AS text)", "EXTRACT(YEAR FROM {})", "POSITION({} IN {})", "SUBSTRING({} FROM {} FOR {})",
    "TRIM(BOTH {} FROM {})", "OVERLAY({} PLACING {} FROM {})", "EXISTS (SELECT {} FROM u WHERE {})",
    "{} IN (SELECT {} FROM u)", "{} = ANY (SELECT b FROM u)", "({}).f", "{} LIKE {} ESCAPE {}", "{} SIMILAR TO {}",
    "sum({}) OVER (PARTITION BY {} ORDER BY {} DESC)", "count(*) FILTER (WHERE {})", "ARRAY[[{}], [{}]]",
    "({})[{}:{}]", "{} NOT LIKE {}",
]
BINARY = [
    "OR", "AND", "=", "<>", "!=", "<", "<=", ">", ">=", "||", "|", "#", "&", "<<", ">>", "~", "~*", "!~", "!~*",
    "->", "->>", "+", "-", "*", "/", "%", "IS DISTINCT FROM", "IS NOT DISTINCT FROM", "LIKE", "NOT ILIKE",
]
SYMBOLIC_PREFIX = ["-", "+", "~"]
POSTFIX = ["::int", "::text[]", ' COLLATE "C"', "[1]", "[1:2]", ".f", " IS NULL", " IS NOT TRUE",
           " AT TIME ZONE 'UTC'"]
GAPS = [" ", " ", " ", "", " /* c */ ", " /* /* n */ */ ", " -- c\n", " --c\r", "\t"]


def generate(rng, depth):
    if depth == 0 or rng.random() < 0.25:
        return rng.choice(ATOMS)
    sub = lambda: generate(rng, depth - 1)  # noqa: E731
    gap = lambda: rng.choice(GAPS)  # noqa: E731
    form = rng.randrange(11)
    if form >= 9:
        pattern = rng.choice(FORMS)
        return pattern.format(*(sub() for _ in range(pattern.count("{}"))))
    if form == 0:
        op = rng.choice(BINARY)
        around = " " if op[0].isalpha() else gap()
        return f"{sub()}{around}{op}{around}{sub()}"
    if form == 1:
        return f"({sub()})"
    if form == 2:
        return rng.choice(SYMBOLIC_PREFIX) + rng.choice(["", " "]) + sub()
    if form == 3:
        return "NOT " + sub()
    if form == 4:
        return sub() + rng.choice(POSTFIX)
    if form == 5:
        word = rng.choice(["BETWEEN", "NOT BETWEEN", "BETWEEN SYMMETRIC"])
        return f"{sub()} {word} {sub()} AND {sub()}"
    if form == 6:
        return f"{sub()} {rng.choice(['IN', 'NOT IN'])} ({sub()}, {sub()})"
    if form == 7:
        return f"{sub()} {rng.choice(['=', '<', '<>'])} {rng.choice(['ANY', 'ALL'])} (ARRAY[{sub()}, {sub()}])"
    return f"{sub()}{gap()}{rng.choice(['=', '<', '||', '+', '*', '|', '~'])}{gap()}{sub()}"


def corpus():
    rng = random.Random(20261216)
    return [generate(rng, rng.randrange(1, 5)) for _ in range(3000)]


def test_a_generated_corpus_is_sent_as_postgresql_reads_it():
    failures, accepted, compared = [], 0, 0
    for filters in corpus():
        try:
            if check(filters) is not None:
                accepted += 1
                compared += filter_tree(filters) is not None
        except AssertionError as e:
            failures.append(str(e).split("\n")[0])
    assert failures == []
    # The corpus exercises the comparison, not only refusals.
    assert accepted > 1500 and compared > 1000, (accepted, compared)
