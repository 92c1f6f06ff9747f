#!/usr/bin/python3
"""How many times `install` asks whether standard output is a terminal (the ioctl TCGETS on
descriptor 1) while it shows the change table of a three-package plan, counted under strace.
The table's rows share one answer, so the figure to keep is 1; the script fails on any other.
Runs with Debian's python3, which carries the test support's packages (pexpect, pyte).

    /usr/bin/python3 bench/terminal_checks.py [path/to/korvel-cli]   (default build/korvel-cli)
"""
import pathlib
import re
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support import kills, packages, scenario  # noqa: E402
from support.packages import File  # noqa: E402
from support.roots import ScratchRoot  # noqa: E402
from support.runner import Runner  # noqa: E402
from support.served import Offer, ServedRepository  # noqa: E402

LIB = packages.manifest("lib", "2.0.0")
EXTRA = packages.manifest("extra", "0.1.0")
APP = packages.manifest("app", "1.0.0", dependencies=["lib (>=2.0.0)"],
                        recommendations=["extra"])


def main() -> int:
    cli = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "korvel-cli")
    reason = kills.available()
    if reason:
        print(reason, file=sys.stderr)
        return 2
    if not cli.is_file():
        print(f"build it first: {cli} (bash scripts/build.sh)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        (work / "tmp").mkdir()
        runner = Runner(cli.resolve(), work / "tmp")
        # The plan is shown and refused before any download: the index in the cache is all
        # the run reads, so no server is needed.
        served = ServedRepository(work / "served", runner.run, work / "archives",
                                  url="http://127.0.0.1:9/")
        served.offer(*(Offer(m, {"bundle": {"f": File(m["name"])}}) for m in (LIB, EXTRA, APP)))
        root = ScratchRoot.create(work / "root")
        scenario.assert_ran(runner.run("--chroot", root.path, "init-db"), 0)
        served.use_in(root)
        cache = root.cache_dir / "repo" / "main"
        cache.mkdir(parents=True)
        (cache / "repo.db").write_bytes((served.directory / "repo.db").read_bytes())
        trace = work / "ioctl.trace"
        # With TERM set and nothing else said, the terminal check decides the colours.
        result = runner.run("--chroot", root.path, "install", "app", env={"TERM": "xterm"},
                            prefix=[kills.STRACE, "-o", trace, "-e", "trace=ioctl", "--"])
        scenario.assert_ran(result, 0, stdout=re.compile("pkgspec"),
                            stderr="Aborting.\n")
        asked = [line for line in trace.read_text().splitlines()
                 if line.startswith("ioctl(1, TCGETS")]
    print(f"install app (3 table rows): standard output asked {len(asked)} time(s) whether it "
          "is a terminal (expected 1)")
    return 0 if len(asked) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
