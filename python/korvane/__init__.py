"""Python client of the Korvane data-lakehouse service."""

from korvane._internal import *  # noqa: F403
from korvane._internal import __all__, __version__  # noqa: F401
