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


def test_help_subcommand_and_help_flags_print_on_standard_output(run_cli):
    for args in (["help"], ["help", "install"], ["install", "--help"], ["init-db", "-h"]):
        result = run_cli(*args)
        assert result.returncode == 0, args
        assert result.stderr == b"", args
        assert b"Usage: korvel-cli" in result.stdout, args
    assert b"Install one or more packages" in run_cli("help", "install").stdout


def test_usage_errors_exit_with_two_on_standard_error(run_cli, tmp_path):
    cases = [
        (["--version"], b"--version"),
        (["--chroot", tmp_path, "--chroot", tmp_path, "init-db"], b"--chroot"),
        (["--chroot", tmp_path], b"requires a subcommand"),
        (["init-db", "--chroot", tmp_path], b"--chroot"),
        (["no-such-subcommand"], b"no-such-subcommand"),
    ]
    for args, mentioned in cases:
        result = run_cli(*args)
        assert result.returncode == 2, args
        assert result.stdout == b"", args
        assert result.stderr.startswith(b"error: "), args
        assert mentioned in result.stderr, args
    # The parse ended the program before anything was created.
    assert list(tmp_path.iterdir()) == []


def test_a_missing_root_fails_with_the_system_error(run_cli, tmp_path):
    result = run_cli("--chroot", tmp_path / "missing", "init-db")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b"error: No such file or directory (os error 2)\n"


def test_the_error_line_follows_lang(run_cli, tmp_path):
    cases = {
        "zh_CN.UTF-8": "错误：", "ja_JP.UTF-8": "エラー：", "zh_CN.utf8": "error: ",
        "ja_JP": "error: ", "": "error: ", None: "error: ", "C.UTF-8": "error: ",
    }
    for lang, prefix in cases.items():
        result = run_cli("--chroot", tmp_path / "missing", "init-db", env={"LANG": lang})
        assert result.returncode == 1, lang
        assert result.stderr.decode() == prefix + "No such file or directory (os error 2)\n", lang


def test_error_colour_is_decided_by_standard_output(cli_binary, tmp_path):
    missing = tmp_path / "missing"
    red = "\x1b[31merror: No such file or directory (os error 2)\x1b[0m\n"
    # Standard output on a terminal, standard error into a file: the file gets the colour.
    captured = tmp_path / "stderr.txt"
    child = terminal.spawn("/bin/sh", "-c", 'exec "$0" "$@" 2>"$STDERR_FILE"', cli_binary,
                           "--chroot", missing, "init-db", env={"STDERR_FILE": str(captured)})
    output, status = terminal.run_to_end(child)
    assert status == 1
    assert output == ""
    assert captured.read_text() == red
    # Standard error on a terminal, standard output redirected: no colour.
    child = terminal.spawn("/bin/sh", "-c", 'exec "$0" "$@" >/dev/null', cli_binary,
                           "--chroot", missing, "init-db")
    output, status = terminal.run_to_end(child)
    assert status == 1
    assert output == "error: No such file or directory (os error 2)\r\n"
    # Both on the terminal, but colours turned off by the environment.
    for env in ({"NO_COLOR": "1"}, {"TERM": "dumb"}, {"CLICOLOR": "0"}):
        output, status = terminal.run_to_end(
            terminal.spawn(cli_binary, "--chroot", missing, "init-db", env=env))
        assert (status, output) == (1, "error: No such file or directory (os error 2)\r\n"), env
