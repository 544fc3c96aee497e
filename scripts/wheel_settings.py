"""What the wheel scripts share, read from where it is written once: the
platform tag from pyproject.toml's [tool.korvane.wheel], the pyarrow series
from its `dependencies` (which the build requirement and the developer's pin
must agree with) and the version from VERSION. Prints shell assignments:

    eval "$(python scripts/wheel_settings.py)"

With --check-readme, also checks that the README's Install section names
the same wheel, tag and pyarrow series.
"""

import pathlib
import re
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parents[1]


def fail(message: str) -> None:
    print(f"wheel settings: {message}", file=sys.stderr)
    sys.exit(1)


def pyarrow_requirement(requirements: list[str], where: str) -> str:
    found = [r for r in requirements if re.match(r"pyarrow\b", r)]
    if len(found) != 1:
        fail(f"{where} names pyarrow {len(found)} times")
    return found[0]


pyproject = tomllib.loads((root / "pyproject.toml").read_text())
platform = pyproject["tool"]["korvane"]["wheel"]["platform"]
needed = pyarrow_requirement(pyproject["project"]["dependencies"], "project.dependencies")
built = pyarrow_requirement(pyproject["build-system"]["requires"], "build-system.requires")
if built != needed:
    fail(f"the build requires {built!r} but the wheel {needed!r}")
# One series, from its first release to the next minor: pyarrow>=26.0.1,<26.1.
match = re.fullmatch(r"pyarrow>=((\d+)\.(\d+))\.\d+,<(\d+)\.(\d+)", needed.replace(" ", ""))
if not match or (int(match[4]), int(match[5])) != (int(match[2]), int(match[3]) + 1):
    fail(f"{needed!r} is not one pyarrow series")
series = match[1]
pin = re.search(r"^pyarrow==(\S+)$", (root / "requirements-dev.txt").read_text(), re.M)
if not pin or not pin[1].startswith(series + "."):
    fail(f"requirements-dev.txt pins pyarrow {pin[1] if pin else 'nowhere'}, not a {series}.x")
version = (root / "VERSION").read_text().split()[0]
wheel = f"korvane-{version}-cp313-cp313-{platform}.whl"
manylinux = re.fullmatch(r"(manylinux_(\d+)_(\d+))_x86_64", platform)
if not manylinux:
    fail(f"{platform!r} is not a manylinux tag for x86-64")

if "--check-readme" in sys.argv:
    text = (root / "README.md").read_text()
    install = text.split("\n## Install\n", 1)[-1].split("\n## ", 1)[0]
    for expected in (wheel, f"`{manylinux[1]}`", f"glibc {manylinux[2]}.{manylinux[3]}", f"pyarrow {series}.x",
                     f"`{version}`"):
        if expected not in install:
            fail(f"the README's Install section does not name {expected}")

print(f"plat={platform}\npyarrow_series={series}\nversion={version}\nwheel_name={wheel}")
