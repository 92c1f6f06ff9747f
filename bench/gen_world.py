#!/usr/bin/python3
"""Synthetic package worlds at a distribution's scale, written as a scratch root for
`korvel-cli --chroot ROOT`: the repositories' cached indexes, their configuration and the local
database with the installed packages.

The files are the program's own: each index is created empty by `korvel-cli repo-admin` and the
local database by `korvel-cli init-db`; the rows are then added with sqlite3 in ascending "id",
as the program itself would have written them one by one.

Worlds (all packages spread over three repositories, a few shared libraries in every one):
  upgrade  INSTALLED packages installed at 1.0 (a closure group and the shared libraries), the
           index offering the group at 2.0 as well, filled up to PACKAGES packages, each filler
           package providing a concept; plan with `upgrade`.
  closure  nothing installed; "g0" needs a closure of CLOSURE packages (chains, a tree whose
           branches meet again, shared libraries, concepts); plan with `install g0`.
  direct   nothing installed; "root" needs DIRECT leaf packages directly; plan with
           `install root`.

The graph itself (`build_world`) is plain data, so that another program can write the same
world for another package manager.

Usage: gen_world.py --cli build/korvel-cli --root DIR upgrade|closure|direct [options]
"""
import argparse
import dataclasses
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile

REPO_COUNT = 3
SHARED_LIBRARIES = 16
OTHER_ARCH = "aarch64-tamrel-linux"


@dataclasses.dataclass
class Package:
    name: str
    version: str
    arch: str
    dependencies: list = dataclasses.field(default_factory=list)
    recommendations: list = dataclasses.field(default_factory=list)
    provides: list = dataclasses.field(default_factory=list)
    # Indexes into World.repos of the repositories that offer it.
    repos: tuple = (0,)

    @property
    def ident(self):
        return f"{self.name}={self.version}@{self.arch}"

    def manifest(self):
        # The key order and compact form of the program's own writer.
        return json.dumps({
            "name": self.name, "version": self.version, "arch": self.arch,
            "description": f"The synthetic package {self.name}, for measuring.",
            "maintainers": ["Bench <bench@example.org>"],
            "dependencies": self.dependencies, "recommendations": self.recommendations,
            "provides": self.provides,
        }, separators=(",", ":"), ensure_ascii=False)


@dataclasses.dataclass
class World:
    repos: list
    packages: list
    # (package, install spec text), in installation order.
    installed: list
    # What to plan: the subcommand and its arguments.
    command: list


def shared_libraries(host):
    libs = []
    for i in range(SHARED_LIBRARIES):
        lib = Package(f"lib{i}", "1.0", host, repos=tuple(range(REPO_COUNT)))
        if i > 0:
            lib.dependencies.append(f"lib{i - 1}")
        lib.provides.append(f"libvirt{i}")
        libs.append(lib)
    return libs


def closure_group(size, version, host):
    """g<k> needs g<k+1> (a chain), g<2k+1> and g<2k+2> (a tree whose branches meet the chain
    again), two shared libraries, and every tenth a concept that a later member provides."""
    group = []
    for k in range(size):
        package = Package(f"g{k}", version, host, repos=(k % REPO_COUNT,))
        for following in (k + 1, 2 * k + 1, 2 * k + 2):
            if following < size:
                package.dependencies.append(f"g{following} (>=1)")
        package.dependencies.append(f"lib{k % SHARED_LIBRARIES}")
        package.dependencies.append(f"lib{(k * 7 + 3) % SHARED_LIBRARIES}")
        if k % 10 == 0 and k + 5 < size:
            package.recommendations.append(f"gvirt{k}")
        if k % 10 == 5:
            package.provides.append(f"gvirt{k - 5}")
        group.append(package)
    return group


def filler(count, host, start=0):
    """Chains of 20 packages needing shared libraries, every ninth of the other architecture,
    each providing a concept that one other package provides too."""
    packages = []
    for i in range(start, start + count):
        arch = OTHER_ARCH if i % 9 == 0 else host
        package = Package(f"f{i}", f"1.{i % 4}", arch, repos=(i % REPO_COUNT,))
        if i % 20 != 19:
            package.dependencies.append(f"f{i + 1}")
        package.dependencies.append(f"lib{i % SHARED_LIBRARIES}")
        package.provides.append(f"fvirt{i // 2}")
        if i % 8 == 4:
            package.recommendations.append(f"fvirt{i // 2 + 1}")
        packages.append(package)
    return packages


def build_world(kind, host, packages=50_000, installed=2_000, closure=2_000, direct=2_000):
    repos = [f"repo{r}" for r in range(REPO_COUNT)]
    libs = shared_libraries(host)
    if kind == "upgrade":
        group_size = installed - len(libs)
        old = closure_group(group_size, "1.0", host)
        new = closure_group(group_size, "2.0", host)
        index = libs + old + new
        index += filler(packages - len(index), host)
        done = [(lib, lib.name) for lib in libs] + [(g, f"{g.name} (>=1)") for g in old]
        return World(repos, index, done, ["upgrade"])
    if kind == "closure":
        index = libs + closure_group(closure, "1.0", host)
        index += filler(packages - len(index), host)
        return World(repos, index, [], ["install", "g0"])
    if kind == "direct":
        leaves = [Package(f"d{i}", "1.0", host, repos=(i % REPO_COUNT,),
                          provides=[f"dvirt{i}"]) for i in range(direct)]
        root = Package("root", "1.0", host, dependencies=[leaf.name for leaf in leaves])
        index = libs + [root] + leaves
        index += filler(packages - len(index), host)
        return World(repos, index, [], ["install", "root"])
    raise ValueError(kind)


CHECKSUM = "sha3-512:" + "ab" * 64


def run_cli(cli, *args):
    subprocess.run([cli, *args], check=True, stdin=subprocess.DEVNULL)


def write_index(cli, path, packages, repo):
    with tempfile.TemporaryDirectory() as served:
        run_cli(cli, "repo-admin", served)  # an empty index, created by the program
        shutil.move(os.path.join(served, "repo.db"), path)
    db = sqlite3.connect(path)
    with db:
        db.executemany(
            'INSERT INTO "package"("pkg_name", "pkg_version", "pkg_arch", "pkg_manifest", '
            '"download_size", "installed_size", "checksum") VALUES(?, ?, ?, ?, ?, ?, ?)',
            ((p.name, p.version, p.arch, p.manifest(), 4096 + len(p.name), 65536, CHECKSUM)
             for p in packages if repo in p.repos))
        db.executemany(
            'INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
            ((concept, p.ident) for p in packages if repo in p.repos for concept in p.provides))
    db.close()


def write_local(path, world):
    by_name = {p.name: p for p, _ in world.installed}
    db = sqlite3.connect(path)
    with db:
        for package, spec in world.installed:
            flags = "" if spec == package.name else "auto-install "
            db.execute(
                'INSERT INTO "installation"("pkg_name", "pkg_version", "pkg_arch", '
                '"pkg_manifest", "install_pkgspec", "install_date", "update_date", '
                '"installed_size", "install_flags") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)',
                (package.name, package.version, package.arch, package.manifest(), spec,
                 1_700_000_000, 1_700_000_000, 65536, flags))
            for dependency in package.dependencies:
                target = by_name.get(dependency.split(" ")[0])
                if target is not None:
                    db.execute('INSERT INTO "dependency"("pkg_ident_a", "pkg_ident_b") '
                               'VALUES(?, ?)', (package.ident, target.ident))
            for concept in package.provides:
                db.execute('INSERT INTO "concept"("concept_ident", "provider") VALUES(?, ?)',
                           (concept, package.ident))
    db.close()


def host_arch(cli, root):
    out = subprocess.run([cli, "--chroot", str(root), "print", "profile.host_arch"], check=True,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return out.stdout.strip()


def write_korvel_root(cli, root, kind, **sizes):
    root = pathlib.Path(root)
    if root.exists():
        shutil.rmtree(root)
    (root / "tmp").mkdir(parents=True, mode=0o1777)
    run_cli(cli, "--chroot", str(root), "init-db")
    world = build_world(kind, host_arch(cli, root), **sizes)
    config = root / "var/config/korvel/repos.d"
    config.mkdir(parents=True, exist_ok=True)
    (config / "bench.toml").write_text(
        "".join(f'[{name}]\nurl = "http://127.0.0.1:9/{name}/"\n' for name in world.repos))
    for r, name in enumerate(world.repos):
        cache = root / "var/cache/korvel/repo" / name
        cache.mkdir(parents=True, exist_ok=True)
        write_index(cli, str(cache / "repo.db"), world.packages, r)
    write_local(str(root / "var/lib/korvel/local.db"), world)
    return world


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", default=os.environ.get("KORVEL_CLI", "build/korvel-cli"))
    parser.add_argument("--root", required=True)
    parser.add_argument("kind", choices=["upgrade", "closure", "direct"])
    parser.add_argument("--packages", type=int, default=None,
                        help="packages in the index (50,000; 100,000 for direct)")
    parser.add_argument("--installed", type=int, default=2_000)
    parser.add_argument("--closure", type=int, default=2_000)
    parser.add_argument("--direct", type=int, default=2_000)
    args = parser.parse_args()
    packages = args.packages or (100_000 if args.kind == "direct" else 50_000)
    world = write_korvel_root(args.cli, args.root, args.kind, packages=packages,
                              installed=args.installed, closure=args.closure, direct=args.direct)
    print(" ".join(world.command))


if __name__ == "__main__":
    sys.exit(main())
