"""The license texts of the installed wheel (scripts/wheel_check.sh runs it
with the venv the wheel is installed in): every library in korvane.libs is
in the list of bundled libraries beside auditwheel's SBOM, with a version,
a license and a copyright file; that file is in the dist-info, declared as
License-File, and holds a copyright notice; and each license the list
names is found, by a phrase of its own text, in that file or in a license
text the wheel carries beside it.
"""

import importlib.metadata
import json
import pathlib
import re
import sys

# A phrase of each license's own text, by SPDX identifier.
PHRASES = {
    "Apache-2.0": "Apache License",
    "MIT": "Permission is hereby granted",
    "bzip2-1.0.6": "Redistribution and use in source and binary forms",
    "curl": "Permission to use, copy, modify, and distribute this software for any purpose",
    "GPL-2.0-only": "GNU General Public License",
    "GPL-2.0-or-later": "GNU General Public License",
    "LGPL-2.0-or-later": "GNU Library General Public",
    "LGPL-2.1-or-later": "GNU Lesser General Public",
    "LGPL-3.0-or-later": "GNU Lesser General Public",
    "BSD-3-Clause": "Redistribution and use in source and binary forms",
    "BSD-Attribution-HPND-disclaimer": "Redistribution and use in source and binary forms",
    "OLDAP-2.8": "OpenLDAP Public License",
}


def main() -> int:
    dist = importlib.metadata.distribution("korvane")
    files = {str(f): f for f in dist.files or []}
    info = next(f for f in files.values() if str(f).endswith(".dist-info/METADATA")).locate().parent
    site = info.parent
    declared = set(dist.metadata.get_all("License-File") or [])
    bom = json.loads((info / "sboms" / "korvane.libs.cdx.json").read_text())
    by_file = {}
    for component in bom["components"]:
        props = {p["name"]: p["value"] for p in component.get("properties", [])}
        by_file[props.get("korvane:file")] = (component, props)

    status = 0

    def fail(message: str) -> None:
        nonlocal status
        print(f"wheel-check: {message}", file=sys.stderr)
        status = 1

    libraries = sorted(p.name for p in (site / "korvane.libs").iterdir() if ".so" in p.name)
    packages = set()
    for name in libraries:
        entry = by_file.get(f"korvane.libs/{name}")
        if entry is None:
            fail(f"korvane.libs/{name} has no license: it is not in the list of bundled libraries")
            continue
        component, props = entry
        packages.add(component["name"])
        expression = (component.get("licenses") or [{}])[0].get("expression", "")
        if not component.get("version") or not expression:
            fail(f"korvane.libs/{name}: no version or no license in the list")
            continue
        notice = pathlib.Path(site, props.get("korvane:copyright", ""))
        relative = notice.relative_to(info / "licenses").as_posix() if notice.is_relative_to(info / "licenses") else ""
        if not notice.is_file() or relative not in declared:
            fail(f"korvane.libs/{name}: its copyright file {notice} is missing or not a License-File")
            continue
        text = notice.read_text(errors="replace")
        if not re.search(r"copyright", text, re.I):
            fail(f"korvane.libs/{name}: {relative} holds no copyright notice")
        # The texts the notice refers to, as the wheel carries them.
        for ref in set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9][A-Za-z0-9.+_-]*[A-Za-z0-9+])", text)):
            full = info / "licenses" / "debian" / "common-licenses" / ref
            if full.is_file():
                text += full.read_text(errors="replace")
        for spdx in re.findall(r"[A-Za-z0-9.+-]+", expression):
            if spdx in ("AND", "OR", "WITH"):
                continue
            phrase = PHRASES.get(spdx)
            if phrase is None:
                fail(f"korvane.libs/{name}: the check knows no text of {spdx}")
            elif phrase.lower() not in " ".join(text.split()).lower():
                fail(f"korvane.libs/{name}: {spdx}, but its texts do not hold {phrase!r}")
    print(f"  {len(libraries)} bundled libraries from {len(packages)} packages, "
          f"{len(declared)} License-File entries")
    return status


if __name__ == "__main__":
    sys.exit(main())
