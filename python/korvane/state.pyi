from korvane._internal.state import *
from korvane._internal.state import __all__ as __all__
