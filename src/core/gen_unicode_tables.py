"""Writes the code-point classes that the quoted form of a text needs.

escaped: characters written as \\u{...}: the categories Cc, Cf, Cs, Co, Cn,
Zl, Zp and Zs (except the blank). extending: the combining marks Mn and Me,
which would otherwise attach to the character before the escape.
"""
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


def table(name, rs):
    rows = ",\n".join(f"    {{0x{a:X}, 0x{b:X}}}" for a, b in rs)
    return f"inline constexpr CodeRange {name}[] = {{\n{rows}\n}};\n"


def main(path):
    cat = unicodedata.category
    escaped = ranges(lambda cp: cp != 0x20 and cat(chr(cp)) in ESCAPED)
    extending = ranges(lambda cp: cat(chr(cp)) in EXTENDING)
    with open(path, "w", encoding="ascii") as f:
        f.write(f"// Generated from unicodedata {unicodedata.unidata_version}; do not edit.\n")
        f.write("#pragma once\n#include <cstdint>\nnamespace korvane::unicode {\n")
        f.write("struct CodeRange { std::uint32_t first, last; };\n")
        f.write(table("kEscaped", escaped))
        f.write(table("kExtending", extending))
        f.write("}  // namespace korvane::unicode\n")


if __name__ == "__main__":
    main(sys.argv[1])
