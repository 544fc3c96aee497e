"""A short look at the installed module: its version and its classes."""

import korvane
from korvane import _internal


def main() -> None:
    print(f"korvane {_internal.__version__}")
    for module in (_internal, _internal.schema, _internal.state, _internal.exceptions):
        names = [n for n in getattr(module, "__all__", []) if isinstance(getattr(module, n), type)]
        print(f"{module.__name__}: {len(names)} classes: {', '.join(names)}")


if __name__ == "__main__":
    main()
