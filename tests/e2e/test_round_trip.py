"""A repository kept with repo-admin and served by nginx, read by the other commands: update,
install, upgrade and remove, the way a distribution runs it."""
from support import packages, scenario
from support.packages import HOST_ARCH
from support.scenario import store_dir


def hello(version: str) -> dict:
    return packages.manifest("hello", version, HOST_ARCH, dependencies=["libgreet"])


LIBGREET = packages.manifest("libgreet", "1.0.0", HOST_ARCH)


def build(work, pkg_manifest: dict, text: str):
    path = work / (packages.ident(pkg_manifest) + ".pkg")
    links = ([{"from": "bin/hello", "to": "/usr/bin/hello", "default": True}]
             if pkg_manifest["name"] == "hello" else None)
    return packages.build_package(
        path, pkg_manifest, bundle={"bin/hello": packages.File(text, mode=0o755)}, links=links)


def installed(root) -> list:
    """The identities installed, sorted."""
    return sorted(ident for ident, _, _ in scenario.installed(root))


def test_repo_admin_update_install_upgrade_remove(run_cli, run_in_root, scratch_root, nginx,
                                                  tmp_path):
    served = nginx.root / "main"
    served.mkdir()
    archives = tmp_path / "archives"
    archives.mkdir()
    for pkg_manifest, text in ((hello("1.0.0"), "one"), (LIBGREET, "lib")):
        scenario.assert_ran(run_cli("repo-admin", served, "-a",
                                    build(archives, pkg_manifest, text)), 0)
    scenario.configure_repository(scratch_root, nginx.url("/main/"))

    scenario.assert_ran(run_in_root("update"), 0)
    result = run_in_root("install", "-y", "hello")
    assert result.returncode == 0, result.stderr
    assert installed(scratch_root) == [packages.ident(hello("1.0.0")), packages.ident(LIBGREET)]
    link = scratch_root.inside("/usr/bin/hello")
    assert str(link.readlink()) == store_dir(hello("1.0.0")) + "/bin/hello"

    # A newer hello replaces the old one on the server; upgrade follows it.
    scenario.assert_ran(run_cli("repo-admin", served,
                                "-r", packages.ident(hello("1.0.0")),
                                "-a", build(archives, hello("2.0.0"), "two")), 0)
    scenario.assert_ran(run_in_root("update"), 0)
    result = run_in_root("upgrade", "-y")
    assert result.returncode == 0, result.stderr
    assert installed(scratch_root) == [packages.ident(hello("2.0.0")), packages.ident(LIBGREET)]
    assert str(link.readlink()) == store_dir(hello("2.0.0")) + "/bin/hello"
    assert scratch_root.inside(str(link.readlink())).read_text() == "two"
    assert not scratch_root.inside(store_dir(hello("1.0.0"))).exists()

    result = run_in_root("remove", "-y", "hello", "libgreet")
    assert result.returncode == 0, result.stderr
    assert installed(scratch_root) == []
    assert list(scratch_root.pkg_dir.iterdir()) == []
    assert not link.is_symlink()
