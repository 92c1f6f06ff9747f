#!/usr/bin/env python3
"""Writes a C++ source that holds the bytes of a PEM root bundle, so the program carries its
own trust roots: gen_roots.py BUNDLE OUTPUT."""
import sys


def main() -> None:
    bundle_path, output_path = sys.argv[1], sys.argv[2]
    with open(bundle_path, "rb") as bundle:
        data = bundle.read()
    if b"-----BEGIN CERTIFICATE-----" not in data:
        sys.exit(f"{bundle_path}: no certificate in the bundle")
    lines = []
    for start in range(0, len(data), 24):
        lines.append(",".join(str(byte) for byte in data[start:start + 24]) + ",")
    source = (
        "// Generated from " + bundle_path + " when the program is built.\n"
        "#include <cstddef>\n\n"
        "namespace korvel::repo::http {\n"
        "extern const unsigned char kBuiltInRoots[];\n"
        "extern const std::size_t kBuiltInRootsSize;\n"
        "const unsigned char kBuiltInRoots[] = {\n" + "\n".join(lines) + "\n};\n"
        f"const std::size_t kBuiltInRootsSize = {len(data)};\n"
        "}  // namespace korvel::repo::http\n"
    )
    with open(output_path, "w", encoding="ascii") as output:
        output.write(source)


if __name__ == "__main__":
    main()
