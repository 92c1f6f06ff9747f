"""The program as a whole: help and the exit statuses of the command line."""
import io
import json
import tarfile

from support import packages, terminal


def test_help_goes_to_standard_output_with_status_zero(run_cli):
    result = run_cli("--help")
    assert result.returncode == 0
    assert b"korvel-cli" in result.stdout
    assert result.stderr == b""


def test_no_argument_prints_help_on_standard_error_with_status_two(run_cli):
    result = run_cli()
    assert result.returncode == 2
    assert result.stdout == b""
    assert b"korvel-cli" in result.stderr


def test_help_on_a_terminal(cli_binary):
    output, status = terminal.run_to_end(terminal.spawn(cli_binary, "--help"))
    assert status == 0
    assert "korvel-cli" in output


def test_package_builder_writes_both_compressions(tmp_path):
    doc = packages.manifest("hello", "1.2.3")
    for compression, magic in (("zstd", b"\x28\xb5\x2f\xfd"), ("gzip", b"\x1f\x8b")):
        path = packages.build_package(
            tmp_path / f"hello.{compression}.pkg", doc,
            bundle={"bin": packages.Dir(), "bin/hello": packages.File("#!/bin/sh\n", 0o755),
                    "lib": packages.Symlink("bin")},
            links=[{"from": "bin/hello", "to": "/usr/bin/hello", "default": True}],
            configure={"10-setup": "#!/bin/sh\nexit 0\n"}, compression=compression)
        data = path.read_bytes()
        assert data.startswith(magic)
        with tarfile.open(fileobj=io.BytesIO(packages.decompress(data))) as tar:
            members = {m.name: m for m in tar.getmembers()}
            assert json.load(tar.extractfile("PkgManifest.json")) == doc
            assert members["bundle/bin/hello"].mode == 0o755
            assert members["bundle/lib"].issym()
            assert members["configure/10-setup"].mode == 0o755
    assert packages.ident(doc) == "hello=1.2.3@x86_64-tamrel-linux"
