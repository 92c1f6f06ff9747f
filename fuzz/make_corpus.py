#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets to fuzz/corpus/<target>/: archives made with the
end-to-end tests' package builder, indexes made by `korvel-cli repo-admin` from those archives,
the URL conformance data, and small texts of each reader's forms.

Usage: fuzz/make_corpus.py KORVEL_CLI   (the seeds are committed; run again only to renew them)
"""
import gzip
import hashlib
import json
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
from support import packages as pk  # noqa: E402

CORPUS = SOURCE / "fuzz" / "corpus"
ARCH = "x86_64-tamrel-linux"
URL_SEEDS = 40


def write_seeds(target, seeds):
    """Each seed (str or bytes) in a file named after its digest, the old seeds removed."""
    directory = CORPUS / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for seed in seeds:
        data = seed.encode() if isinstance(seed, str) else seed
        (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


VERSIONS = ["1", "1.0.0", "0.1.2.3.4", "2:1.0", "0:1.0-a:b.1", "1.0-rc.1", "1.0-.0", "1.0+build",
            "1.0-beta.2+x.y", "1.0+", "4294967295", "4294967296", "01.002", "1..2", "-1", "1.0-rc",
            ":1", "1:", "1.0 ", " 1", "*", "<=1.2", ">=1.0, <=2.0", "=1.0.0-alpha.1+b", "~2.3",
            "+linux", ">=1, *", "1 , 2", ",", "=", ">=", "~"]

SPECS = ["foo", "foo=1.0@" + ARCH, " foo = 1.0 @ x ", "foo (>=1.0)", "foo (>=1.0, <=2.0) @x86_64",
         "foo @", "foo (=1.0) @x", "virt=1.0+a,b@x", "foo (~1) trailing", "foo=1@a@b", "foo==1",
         "fo o", "foo (", "foo ()", "foo (+build)", "=1@", "@", "concept@arch", "bar@",
         "foo=2:1.0-rc.1+b@" + ARCH, "foo (*)", "foo(<=3)@x"]


FOO1, FOO2, BAR = (f"{name}={version}@{ARCH}" for name, version in
                   (("foo", "1.0.0"), ("foo", "2.0.0"), ("bar", "1.0")))
OPERATION_RECORDS = [
    f"korvel-operation 1 remove 2\nremove {FOO1}\nremove {BAR}\nunlink 0 /usr/bin/foo\n"
    "unlink 0 /srv/a%20b\ndone 0\n",
    f"korvel-operation 1 install 2\ninstall-cached 1 main {BAR} bar%20(>=1.0)\n"
    f"install-cached 0 main {FOO2} foo\ndone 0\n",
    f"korvel-operation 1 upgrade 3\nremove {FOO1}\ninstall-cached 1 main {BAR} bar\n"
    f"install-cached 0 main {FOO2} foo%20@{ARCH}\ndone 0\ndone 1",
    "korvel-operation 1 install 2\ninstall-file /srv/x.pkg\ninstall-file /a%20b%25%0A.pkg\n"
    f"ident 0 {FOO1} 2049 131 4096 1797472660 650544646\ndone 0\nident 1 {BAR}\n",
    f"korvel-operation 1 install 2\ninstall-cached 0 main {FOO1} foo\ninstall-file /foo.pkg\n",
    "korvel-operation 1 install 1\ninstall-file /x.pkg\n"
    f"ident 0 {FOO1} 1 2 3 -86400 999999999\nident 0 {FOO2} 1 2 3 0 1000000000\n",
]


def manifests():
    base = pk.manifest("alpha")
    full = pk.manifest(
        "beta", "2:1.4.0-rc.2+build.7", ARCH, description="A test package\nwith \"quotes\" \u00e9",
        maintainers=["Ann <ann@example.org>"], dependencies=["alpha (>=1.0)", "gamma @" + ARCH],
        recommendations=["delta"], provides=["virt", "virt@" + ARCH])
    return [base, full, pk.manifest("gamma", "0.1"), pk.manifest("with-dash_and.dot", "3.0.0", "")]


def manifest_texts():
    texts = []
    for doc in manifests():
        texts.append(json.dumps(doc, separators=(",", ":")))
        texts.append(json.dumps(doc, indent=2, ensure_ascii=False))
        texts.append(json.dumps(list(doc.values()), separators=(",", ":")))
    texts += ['["x","1",""]', '{"name":"x","version":"1","arch":"","extra":{"a":[1,2.5e3,null]}}',
              '{"name":"a/b","version":"1","arch":""}', '{"name":"x","version":"1 ","arch":""}',
              '{"name":"x","version":"1","arch":"a@b"}', '{"name":"x","name":"y"}',
              '{"name":"x","version":"1","arch":"","dependencies":["virt=1.0+a,b@x"]}']
    return texts


LINKS = [{"from": "bin/tool", "to": "/usr/bin/tool", "default": True},
         {"from": "lib/libx.so", "to": "/usr/lib/libx.so"},
         {"from": "/etc/conf", "to": "relative/conf", "default": False}]


def link_texts():
    texts = [json.dumps(link) for link in LINKS]
    texts += [json.dumps(list(link.values())) for link in LINKS]
    texts += ['["a","b"]', '{"from":"a","to":"b","default":null}', '{"from":"a","to":"b","x":[{}]}',
              '{"from":"a\\u0000b","to":"c"}', '["a","b",true,1]', '{"to":"b"}']
    return texts


def links_files():
    lines = [json.dumps(link) for link in LINKS]
    return ["\n".join(lines) + "\n", "\r\n".join(lines), lines[0] + "\nnot json\n" + lines[1],
            b"\xff\xfe\n" + lines[0].encode() + b"\n", "\n\n\n", "", "x" * 9000 + "\n" + lines[2]]


def json_texts():
    return manifest_texts()[:6] + link_texts()[:4] + [
        "null", "true", "-0.5e-3", "1e400", '"\\ud83d\\ude00"', '"\\ud800"', "[[[[[[[[[[]]]]]]]]]]",
        '{"a":{"b":{"c":[]}}}', '{"a":1,"a":2}', "[1,]", '"\xc3\xa9"', " \t\r\n[] ", "[" * 129]


REPO_FILES = [
    '[main]\nurl = "https://repo.example.org/main/"\n',
    '[main]\nurls = ["https://a.example.org/", "http://127.0.0.1:8080/repo"]\n',
    '[one]\nurl = "http://127.0.0.1/"\n[two]\nurls = []\nother = 1\n',
    '["quoted name"]\nurl = "https://example.org"\n',
    '[bad]\nurl = "https://x/"\nurls = ["https://y/"]\n',
    '[none]\nmirror = "x"\n',
    '[".."]\nurl = "https://x/"\n',
    '[rel]\nurl = "not a url"\n',
    'main.url = "https://dotted.example.org/"\n',
    'main = { url = "https://inline.example.org/" }\n',
    '[main]\nurl = "https://[::1]:443/a/../b/?q#f"\n',
    '[a]\nurl = "https://x/"\n[a]\nurl = "https://y/"\n',
]


COMMAND_LINES = [
    ["install", "-y", "foo", "bar (>=1.0)"], ["install", "--file", "a.pkg"], ["--chroot", "/r", "remove", "a"],
    ["--chroot=/r", "--chroot", "/s", "clean"], ["clean", "--packages", "--verbose"], ["info", "foo@x"],
    ["init-db"], ["upgrade"], ["upgrade", "-y", "foo", "virt=1.0+a,b@x"], ["print", "root"],
    ["repo-admin", "/srv/repo", "-a", "x.pkg", "--remove-package", "y=1@z"],
    ["repo-admin", "/srv", "-c", "https://example.org/"], ["update"], ["select", "/usr/bin/x"],
    ["reconfigure", "--non-interactive", "pkg", "post-install"], ["reconfigure", "pkg", "../x"],
    ["help"], ["help", "install"], ["-h"], ["install", "--help"], ["bogus"], ["install", "-z"], [],
]


def url_seeds():
    """Every so many conformance cases: the input alone, or the base, a line feed and the
    input."""
    cases = [case for case in json.loads(
        (SOURCE / "tests/unit/common/data/wpt/urltestdata.json").read_text()) if isinstance(case, dict)]
    step = max(1, len(cases) // URL_SEEDS)
    seeds = []
    for case in cases[::step][:URL_SEEDS]:
        base = case.get("base")
        seeds.append(case["input"] if not base else base + "\n" + case["input"])
    return seeds


def archives(scratch):
    """Valid packages in the three compressions and a few that the unpacking must refuse."""
    made = []
    bundle = {"bin": pk.Dir(), "bin/tool": pk.File("#!/bin/sh\necho hi\n", mode=0o755),
              "share/doc": pk.File("docs"), "lib/link": pk.Symlink("../bin/tool"),
              "lib/hard": pk.HardLink("bin/tool")}
    for index, (doc, compression) in enumerate(zip(manifests(), ["zstd", "gzip", "none", "zstd"])):
        made.append(pk.build_package(scratch / f"ok{index}.pkg", doc, bundle if index < 2 else None,
                                     links=LINKS[:index + 1], configure={"post-install": "#!/bin/sh\n"},
                                     compression=compression))
    alpha = manifests()[0]
    refused = {
        "dotdot": [("../escape", pk.File("x"))],
        "absolute": [("/tmp/escape", pk.File("x"))],
        "fifo": [("bundle/fifo", pk.Fifo())],
        "device": [("bundle/dev", pk.CharDevice())],
        "outside-hard": [("bundle/h", pk.HardLink("/etc/passwd"))],
        "through-link": [("bundle/l", pk.Symlink("..")), ("bundle/l/x", pk.File("x"))],
        "setuid": [("bundle/s", pk.File("x", mode=0o4755))],
    }
    for name, raw in refused.items():
        made.append(pk.build_package(scratch / f"{name}.pkg", alpha, raw=raw, compression="gzip"))
    return made


def zstd_raw_frame(data):
    """`data` in a zstd frame of raw (stored) blocks without a checksum, so that the tar
    stream stands in the seed byte for byte and mutations reach the tar reader directly."""
    frame = bytearray(b"\x28\xb5\x2f\xfd")
    frame += bytes([0x00, 0x38])  # no content size, no checksum; a window of 128 KiB
    blocks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for index, block in enumerate(blocks):
        last = 1 if index == len(blocks) - 1 else 0
        frame += ((len(block) << 3) | last).to_bytes(3, "little") + block
    return bytes(frame)


def trimmed_tar(members):
    """A tar stream without the padding of its last record: the entries and the end marker."""
    data = pk.tar_bytes(members).rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512) + b"\0" * 1024


def stored_archives():
    """Tar streams stored without compression inside zstd and gzip, valid and refused."""
    alpha = manifests()[0]
    bundle = {"bin": pk.Dir(), "bin/tool": pk.File("#!/bin/sh\n", mode=0o755),
              "lib/link": pk.Symlink("../bin/tool"), "lib/hard": pk.HardLink("bin/tool")}
    streams = [
        pk.package_members(alpha, bundle, links=LINKS[:1]),
        list(pk.package_members(alpha).items()) + [("bundle/l", pk.Symlink("/")),
                                                   ("bundle/l/etc/x", pk.File("x"))],
        list(pk.package_members(alpha).items()) + [("bundle/h", pk.HardLink("../sentinel"))],
        list(pk.package_members(alpha).items()) + [("bundle/l", pk.Symlink("..")),
                                                   ("bundle/h", pk.HardLink("bundle/l/x"))],
    ]
    made = []
    for members in streams:
        tar = trimmed_tar(members)
        made.append(zstd_raw_frame(tar))
        made.append(gzip.compress(tar, compresslevel=0, mtime=0))
    return made


def indexes(cli, scratch, archive_paths):
    """repo-admin's index over some of the archives, as written and with small pages."""
    made = []
    # An archive that is neither zstd nor gzip is refused, so the uncompressed one stays out.
    valid = [path for path in archive_paths if path.name.startswith("ok") and path.name != "ok2.pkg"]
    for count in (1, len(valid)):
        served = scratch / f"served{count}"
        served.mkdir()
        arguments = [str(cli), "repo-admin", str(served)]
        for path in valid[:count]:
            arguments += ["-a", str(path)]
        subprocess.run(arguments, check=True, capture_output=True)
        index = served / "repo.db"
        made.append(index.read_bytes())
        with sqlite3.connect(index) as db:
            db.execute("PRAGMA page_size = 512")
            db.execute("VACUUM")
        db.close()
        made.append(index.read_bytes())
    return made


def view_index(scratch):
    """An index whose "package" is a view of a query that never ends: it must not open."""
    path = scratch / "views.db"
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA page_size = 512")
        db.executescript(
            'CREATE VIEW "package" AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 '
            "FROM n) SELECT 'a' AS pkg_name, '1' AS pkg_version, '' AS pkg_arch, '' AS "
            "pkg_manifest, 0 AS download_size, 0 AS installed_size, '' AS checksum FROM n "
            'WHERE x < 0; CREATE TABLE "concept"("id" INTEGER PRIMARY KEY, "concept_ident" TEXT, '
            '"provider" TEXT);')
    db.close()
    return path.read_bytes()


def main():
    cli = pathlib.Path(sys.argv[1]).resolve()
    write_seeds("version", VERSIONS)
    write_seeds("pkgspec", SPECS + VERSIONS[:8])
    write_seeds("json", json_texts())
    write_seeds("manifest", manifest_texts())
    write_seeds("link_description", link_texts())
    write_seeds("links_file", links_files())
    write_seeds("repo_file", REPO_FILES)
    write_seeds("url", url_seeds())
    write_seeds("command_line", ["\0".join(args) for args in COMMAND_LINES])
    write_seeds("operation_record", OPERATION_RECORDS)
    with tempfile.TemporaryDirectory() as temp:
        scratch = pathlib.Path(temp)
        archive_paths = archives(scratch)
        write_seeds("archive", [path.read_bytes() for path in archive_paths] + stored_archives())
        write_seeds("index_row", indexes(cli, scratch, archive_paths) + [view_index(scratch)])


if __name__ == "__main__":
    main()
