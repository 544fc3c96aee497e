from korvane._internal.schema import *
from korvane._internal.schema import __all__ as __all__
