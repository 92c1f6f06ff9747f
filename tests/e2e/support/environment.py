"""The environment korvel-cli runs in during the tests: a known minimal one."""
import os

# Sanitizer settings reach the binary, so the suite can also run against a sanitizer build.
PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def child_env(extra=None, **defaults) -> dict:
    """PATH and the sanitizer settings of the test run, LANG=C.UTF-8 and `defaults`, then
    `extra`; a variable given as None in `extra` is left out."""
    env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
    env.setdefault("PATH", "/usr/bin:/bin")
    env["LANG"] = "C.UTF-8"
    env.update(defaults)
    env.update(extra or {})
    return {name: value for name, value in env.items() if value is not None}


def without_sanitizer_quarantine() -> dict:
    """Settings for a run whose memory is measured: a sanitizer build keeps what was freed
    for a while (up to 256 MiB), memory the program itself no longer holds."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=0"}
