#!/usr/bin/python3
"""The demo's help and its option check on a machine not yet set up: each script runs under a
Python that sees none of the Debian modules the desk needs (no site packages), and must still
answer its help and refuse a mistyped option with a usage error."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE_DEMO = os.path.join(HERE, "bridge_demo.py")

CASES = [
    # (arguments, the option check only, exit status, text expected in the output)
    (["--help"], False, 0, "usage: scripts/demo "),
    (["--host-only", "--help"], False, 0, "usage: scripts/demo --host-only"),
    (["--self-check", "--bogus"], True, 2, "unrecognized arguments: --bogus"),
    (["--host-only", "--codec", "h265"], True, 2, "invalid choice: 'h265'"),
    (["--self-check"], True, 0, ""),
    (["--host-only", "--codec", "vp9"], True, 0, ""),
]


def main():
    failed = 0
    for argv, check_only, status, text in CASES:
        env = {k: v for k, v in os.environ.items() if k != "CORVANE_DEMO_CHECK_OPTIONS"}
        if check_only:
            env["CORVANE_DEMO_CHECK_OPTIONS"] = "1"
        done = subprocess.run(["/usr/bin/python3", "-S", BRIDGE_DEMO, *argv], env=env, capture_output=True,
                              text=True, timeout=60)
        output = done.stdout + done.stderr
        if done.returncode != status or text not in output:
            failed += 1
            print(f"FAIL {argv}: exit {done.returncode} (expected {status}), output:\n{output[-2000:]}")
        else:
            print(f"ok   {argv}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
