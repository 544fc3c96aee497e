"""Prints every __doc__ and __text_signature__ of korvane._internal, one
block per object, in a stable order; tests/test_doc_dump.py compares it with
the stored dump, so a change to the docs' text is a change to that file."""

import sys
import types

from korvane import _internal


def _walk(name, obj, seen, out):
    if id(obj) in seen:
        return
    seen.add(id(obj))
    doc = getattr(obj, "__doc__", None)
    sig = getattr(obj, "__text_signature__", None)
    out.append(f"== {name}\n-- signature: {sig!r}\n-- doc: {doc!r}\n")
    if isinstance(obj, types.ModuleType):
        for attr in sorted(vars(obj)):
            if attr.startswith("__"):
                continue
            _walk(f"{name}.{attr}", getattr(obj, attr), seen, out)
    elif isinstance(obj, type) and obj.__module__.startswith("korvane"):
        for attr in sorted(vars(obj)):
            if attr.startswith("__") and attr not in ("__init__", "__new__", "__call__", "__iter__", "__next__"):
                continue
            _walk(f"{name}.{attr}", vars(obj)[attr], seen, out)


def dump():
    out = []
    _walk("korvane._internal", _internal, set(), out)
    return "".join(out)


if __name__ == "__main__":
    sys.stdout.write(dump())
