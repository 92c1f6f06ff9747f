#!/usr/bin/env python3
"""The synced commits of installing or removing COUNT packages and nothing else: one transaction
per package on a local.db that `korvel-cli init-db` made, with SQLite's own settings (no PRAGMA),
as install and remove write them: "insert" adds each package's installation row, "delete" takes
away the rows of p0 .. p<COUNT-1> (installation, concept, dependency). Timed beside the whole
commands, it shows what the commits cost on that machine; pacman has none of them.

    commits.py LOCAL-DB (insert|delete) COUNT
"""
import json
import platform
import sqlite3
import sys


def main() -> None:
    path, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    arch = f"{platform.machine()}-tamrel-linux"
    db = sqlite3.connect(path, isolation_level=None)
    for n in range(count):
        name = f"p{n}"
        db.execute("BEGIN IMMEDIATE")
        if mode == "insert":
            manifest = {"name": name, "version": "1.0", "arch": arch, "description": "",
                        "maintainers": [], "dependencies": [], "recommendations": [],
                        "provides": []}
            db.execute('INSERT INTO "installation"("pkg_name", "pkg_version", "pkg_arch", '
                       '"pkg_manifest", "install_pkgspec", "install_date", "update_date", '
                       '"installed_size", "install_flags") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)',
                       (name, "1.0", arch, json.dumps(manifest), name, 1600000000, 1600000000,
                        20 * 16384, ""))
        else:
            ident = f"{name}=1.0@{arch}"
            db.execute('DELETE FROM "installation" WHERE "pkg_name" = ? AND "pkg_version" = ? '
                       'AND "pkg_arch" = ?', (name, "1.0", arch))
            db.execute('DELETE FROM "concept" WHERE "provider" = ?', (ident,))
            db.execute('DELETE FROM "dependency" WHERE "pkg_ident_a" = ?', (ident,))
        db.execute("COMMIT")
    db.close()


if __name__ == "__main__":
    main()
