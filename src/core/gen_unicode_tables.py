"""Writes the code-point classes that the quoted form of a text needs.

escaped: characters written as \\u{...}: the categories Cc, Cf, Cs, Co, Cn,
Zl, Zp and Zs (except the blank). extending: the characters with the property
Grapheme_Extend, which would otherwise attach to the character before them.

Python's unicodedata has the categories but not Grapheme_Extend. That property
is Mn and Me plus the short Other_Grapheme_Extend list (some spacing vowel
signs, the halfwidth sound marks, ...), which Perl's Unicode database holds;
Perl comes with every Debian toolchain.
"""
import subprocess
import sys
import unicodedata

ESCAPED = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
EXTENDING = {"Mn", "Me"}


def ranges(pred):
    out, start = [], None
    for cp in range(0x110000):
        if pred(cp):
            if start is None:
                start = cp
        elif start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def perl_property(name):
    """The code points of a binary property, from Perl's inversion list."""
    out = subprocess.run(
        ["perl", "-MUnicode::UCD=prop_invlist", "-e", f'print join(" ", prop_invlist("{name}"))'],
        check=True, capture_output=True, text=True).stdout.split()
    bounds = [int(x) for x in out] + ([0x110000] if len(out) % 2 else [])
    if not bounds:
        sys.exit(f"perl knows no code point with {name}")
    return {cp for a, b in zip(bounds[::2], bounds[1::2]) for cp in range(a, b)}


def table(name, rs):
    rows = ",\n".join(f"    {{0x{a:X}, 0x{b:X}}}" for a, b in rs)
    return f"inline constexpr CodeRange {name}[] = {{\n{rows}\n}};\n"


def main(path):
    cat = unicodedata.category
    escaped = ranges(lambda cp: cp != 0x20 and cat(chr(cp)) in ESCAPED)
    other = perl_property("Grapheme_Extend")
    extending = ranges(lambda cp: cat(chr(cp)) in EXTENDING or cp in other)
    with open(path, "w", encoding="ascii") as f:
        f.write(f"// Generated from unicodedata {unicodedata.unidata_version}; do not edit.\n")
        f.write("#pragma once\n#include <cstdint>\nnamespace korvane::unicode {\n")
        f.write("struct CodeRange { std::uint32_t first, last; };\n")
        f.write(table("kEscaped", escaped))
        f.write(table("kExtending", extending))
        f.write("}  // namespace korvane::unicode\n")


if __name__ == "__main__":
    main(sys.argv[1])
