"""Runs korvel-cli on a pseudo-terminal, for prompts, colours and progress bars."""
import os

import pexpect


def spawn(binary, *args, env=None, dimensions=(24, 100), timeout=30) -> pexpect.spawn:
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
                "LANG": "C.UTF-8"}
    full_env.update(env or {})
    return pexpect.spawn(str(binary), [str(a) for a in args], env=full_env,
                         dimensions=dimensions, timeout=timeout, encoding="utf-8")


def run_to_end(child: pexpect.spawn) -> tuple:
    """Reads everything the child prints until it ends: (output, exit status)."""
    output = child.read()
    child.wait()
    child.close()
    return output, child.exitstatus
