"""Result classes of korvane.state: the outcomes of runs, imports and
table-creation plans, with the options they ran with.

The classes live in the extension's `state` submodule and name
`korvane.state` as their module, but the extension enters that submodule in
sys.modules only under `korvane._internal.state`; this file makes the name
their `__module__` gives importable, for `from korvane.state import RunState`
and for pickle, which finds a class by importing its module."""

from korvane._internal.state import *  # noqa: F403
from korvane._internal.state import __all__  # noqa: F401
