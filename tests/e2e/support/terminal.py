"""Runs korvel-cli on a pseudo-terminal, for prompts, colours and progress bars."""
import pexpect

from support.environment import child_env


def spawn(binary, *args, env=None, dimensions=(24, 100), timeout=30) -> pexpect.spawn:
    return pexpect.spawn(str(binary), [str(a) for a in args], env=child_env(env, TERM="xterm"),
                         dimensions=dimensions, timeout=timeout, encoding="utf-8")


def run_to_end(child: pexpect.spawn) -> tuple:
    """Reads everything the child prints until it ends: (output, exit status)."""
    output = child.read()
    child.wait()
    child.close()
    return output, child.exitstatus
