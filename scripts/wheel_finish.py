"""The last step of scripts/wheel.sh, on the wheel auditwheel repaired: puts
the OpenSSL configuration of the wheel's own beside its copy of libcrypto,
and the license text and copyright notice of every library it copied into
korvane.libs into the dist-info, with a list of those libraries (file,
Debian package, version, license) beside auditwheel's SBOM, all declared as
License-File in the metadata.

Each copied library is traced back to the file it was copied from by the
content hash that auditwheel puts in its name, then to its Debian package
with dpkg; the package's copyright file, and the texts under
/usr/share/common-licenses that it refers to, go into the wheel as they are.

    python scripts/wheel_finish.py WHEEL OPENSSL_CNF
"""

import base64
import csv
import hashlib
import io
import json
import pathlib
import re
import subprocess
import sys
import zipfile
from typing import NoReturn

# The license of each library as the Debian package ships it, read from the
# package's copyright file: the stanzas that cover the library's own
# sources (a package's "Files: *" often names the license of its tools).
# A package not in this table stops the build: someone reads its copyright
# file and adds its row.
LICENSES = {
    "libabsl20220623": "Apache-2.0",
    "libbrotli1": "MIT",
    "libbz2-1.0": "bzip2-1.0.6",
    "libc-ares2": "MIT",
    "libcom-err2": "GPL-2.0-only",  # Debian's file lists e2fsprogs as a whole so
    "libcurl4": "curl",
    "libffi8": "MIT",
    "libfmt9": "MIT",
    "libgmp10": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libgnutls30": "LGPL-2.1-or-later",
    "libgrpc++1.51": "Apache-2.0",
    "libgrpc29": "Apache-2.0 AND BSD-3-Clause AND MIT",  # upb, address_sorting
    "libgssapi-krb5-2": "MIT",
    "libhogweed6": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libidn2-0": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libk5crypto3": "MIT",
    "libkeyutils1": "LGPL-2.0-or-later",
    "libkrb5-3": "MIT",
    "libkrb5support0": "MIT",
    "libldap-2.5-0": "OLDAP-2.8",
    "libnettle8": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libnghttp2-14": "MIT",
    "libngtcp2-9": "MIT",
    "libngtcp2-crypto-gnutls2": "MIT",
    "libp11-kit0": "BSD-3-Clause",
    "libpsl5": "MIT",
    "libre2-9": "BSD-3-Clause",
    "librtmp1": "LGPL-2.1-or-later",
    "libsasl2-2": "BSD-Attribution-HPND-disclaimer",
    "libssh2-1": "BSD-3-Clause",
    "libssl3": "Apache-2.0",
    "libtasn1-6": "LGPL-2.1-or-later",
    "libunistring2": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libyaml-0-2": "MIT",
    "libzip4": "BSD-3-Clause",
    "libzstd1": "BSD-3-Clause OR GPL-2.0-only",
}

LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib")
COMMON_LICENSES = pathlib.Path("/usr/share/common-licenses")


def fail(message: str) -> NoReturn:
    print(f"wheel: {message}", file=sys.stderr)
    sys.exit(1)


def origin(name: str) -> pathlib.Path:
    """The system file a copy named libfoo-<hash>.so.N was made from."""
    match = re.fullmatch(r"(.*)-([0-9a-f]{8})(\..*)", name)
    if not match:
        fail(f"korvane.libs/{name} is not named as auditwheel names its copies")
    stem, digest, suffix = match.groups()
    for directory in LIBRARY_DIRS:
        path = pathlib.Path(directory, stem + suffix)
        if path.is_file() and hashlib.sha256(path.read_bytes()).hexdigest()[:8] == digest:
            return path
    fail(f"no file on this system is the origin of korvane.libs/{name}")


def package_of(path: pathlib.Path) -> str:
    # dpkg knows a file by the path its package installed, which on a merged
    # /usr may be either spelling.
    text = str(path)
    for candidate in (text, text.removeprefix("/usr"), "/usr" + text):
        out = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":", 1)[0].strip()
    fail(f"{path} belongs to no Debian package")


def version_of(package: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          check=True).stdout


def record_line(name: str, data: bytes) -> list[str]:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def main() -> None:
    wheel, config = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    with zipfile.ZipFile(wheel) as zf:
        infos = {info.filename: info for info in zf.infolist()}
        entries = {name: zf.read(info) for name, info in infos.items()}
    dist_info = next(name.split("/")[0] for name in entries if name.endswith(".dist-info/METADATA"))
    libs = sorted(name.removeprefix("korvane.libs/") for name in entries
                  if name.startswith("korvane.libs/") and not name.endswith("/"))
    if not libs:
        fail("the repaired wheel holds no korvane.libs")

    added: dict[str, bytes] = {"korvane.libs/openssl.cnf": config.read_bytes()}
    license_files: list[str] = []
    components = []
    copied: set[str] = set()
    for name in libs:
        path = origin(name)
        package = package_of(path)
        if package not in LICENSES:
            fail(f"korvane.libs/{name} comes from {package}, which has no license in scripts/wheel_finish.py")
        copyright_file = pathlib.Path("/usr/share/doc", package, "copyright")
        if not copyright_file.is_file():
            fail(f"{package} has no {copyright_file}")
        notice = f"debian/{package}/copyright"
        if notice not in copied:
            text = copyright_file.read_bytes()
            added[f"{dist_info}/licenses/{notice}"] = text
            license_files.append(notice)
            copied.add(notice)
            # The full texts the notice points at, which every Debian system
            # has but a wheel's user may not.
            for ref in sorted(set(re.findall(rb"/usr/share/common-licenses/([A-Za-z0-9][A-Za-z0-9.+_-]*[A-Za-z0-9+])",
                                             text))):
                full = COMMON_LICENSES / ref.decode()
                target = f"debian/common-licenses/{full.name}"
                if full.is_file() and target not in copied:
                    added[f"{dist_info}/licenses/{target}"] = full.read_bytes()
                    license_files.append(target)
                    copied.add(target)
        version = version_of(package)
        components.append({
            "type": "library",
            "bom-ref": f"korvane.libs/{name}",
            "name": package,
            "version": version,
            "purl": f"pkg:deb/debian/{package}@{version}?arch=amd64",
            "licenses": [{"expression": LICENSES[package]}],
            "properties": [
                {"name": "korvane:file", "value": f"korvane.libs/{name}"},
                {"name": "korvane:origin", "value": str(path)},
                {"name": "korvane:copyright", "value": f"{dist_info}/licenses/{notice}"},
            ],
        })

    metadata = entries[f"{dist_info}/METADATA"].decode()
    project = dict(line.split(": ", 1) for line in metadata.split("\n\n", 1)[0].splitlines() if ": " in line)
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.4",
        "version": 1,
        "metadata": {"component": {"type": "library", "bom-ref": "korvane", "name": project["Name"],
                                   "version": project["Version"]}},
        "components": components,
    }
    added[f"{dist_info}/sboms/korvane.libs.cdx.json"] = (json.dumps(bom, indent=2) + "\n").encode()

    # License-File is a field of metadata 2.4, whose paths are relative to
    # the dist-info's licenses directory. The project's own fields stay.
    head, body = metadata.split("\n\n", 1) if "\n\n" in metadata else (metadata.rstrip("\n"), "")
    head = re.sub(r"^Metadata-Version: .*$", "Metadata-Version: 2.4", head, count=1, flags=re.M)
    head += "".join(f"\nLicense-File: {name}" for name in license_files)
    entries[f"{dist_info}/METADATA"] = (head + "\n\n" + body).encode()
    entries.update(added)

    record_name = f"{dist_info}/RECORD"
    rows = [row for row in csv.reader(io.StringIO(entries[record_name].decode()))
            if row and row[0] != record_name and row[0] not in added and row[0] != f"{dist_info}/METADATA"]
    rows += [record_line(name, entries[name]) for name in [f"{dist_info}/METADATA", *added]]
    rows.append([record_name, "", ""])
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    entries[record_name] = out.getvalue().encode()

    # RECORD last, as installers expect.
    order = [name for name in entries if name != record_name] + [record_name]
    tmp = wheel.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name in order:
            info = infos.get(name)
            if info is None:
                info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
                info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, entries[name])
    tmp.replace(wheel)
    print(f"wheel: {len(libs)} bundled libraries from {len({c['name'] for c in components})} Debian packages, "
          f"{len(license_files)} license files")


if __name__ == "__main__":
    main()
