#!/usr/bin/env python3
"""Turns a catalogue data file (key, then one text per locale, tab-separated) into a constant
C++ table sorted by key, so lookups are a binary search over constant texts."""
import sys

LOCALES = ["en", "ja", "zh-CN"]


def cxx_literal(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(source: str, target: str) -> None:
    entries = {}
    with open(source, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 1 + len(LOCALES) or any(not f for f in fields):
                sys.exit(f"{source}:{number}: expected a key and {len(LOCALES)} texts")
            if fields[0] in entries:
                sys.exit(f"{source}:{number}: key {fields[0]} given twice")
            entries[fields[0]] = fields[1:]
    keys = sorted(entries, key=lambda k: k.encode("utf-8"))
    out = [f"// Generated from {source.rsplit('/', 1)[-1]}; do not edit.",
           f"constexpr CatalogueEntry kCatalogue[{len(keys)}] = {{"]
    for key in keys:
        texts = ", ".join(cxx_literal(t) for t in entries[key])
        out.append(f"    {{{cxx_literal(key)}, {{{texts}}}}},")
    out.append("};")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
