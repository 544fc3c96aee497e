"""Result classes of korvane.schema: refs, tables, commits and jobs.

The classes live in the extension's `schema` submodule and name
`korvane.schema` as their module, but the extension enters that submodule in
sys.modules only under `korvane._internal.schema`; this file makes the name
their `__module__` gives importable, for `from korvane.schema import Branch`
and for pickle, which finds a class by importing its module."""

from korvane._internal.schema import *  # noqa: F403
from korvane._internal.schema import __all__  # noqa: F401
