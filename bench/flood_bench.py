#!/usr/bin/env python3
"""Peak memory of device-setup under a flood on the packet path.

    bench/flood_bench.py [BUILD_DIR [BASELINE_BUILD_DIR]]

In a private network namespace (loopback only; the script re-runs itself
under `unshare --net`), as root: a query waiting on a silent MAC
(`--mac ... --timeout 3`) and a scan, each alone and under floods of
distinct, identical and near answers (tools/burst_sender --flood) of
20,000, 200,000 and 1,000,000 datagrams.  Printed per case: the tool's
peak resident memory, its ratio to the same command without a flood, and
what the tool said of the loss.  The same for a baseline build when one
is given.  The flood test (tests/e2e/flood_test.py) asserts the query's
bound; this prints the numbers.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "e2e"))
import flood_test  # noqa: E402  (its runner and the silent MAC)
from netlab import enter_private_namespace  # noqa: E402

COMMANDS = (("query", ["--mac", flood_test.SILENT, "--json", "--timeout", "3"]),
            ("scan", ["--scan", "--json"]))


def loss_line(err):
    for line in err.splitlines():
        if "past what one scan" in line or "dropped by this host" in line:
            return line.strip()
    return "-"


def measure(build, label):
    flood_test.BIN = os.path.join(build, "bin")
    for name, args in COMMANDS:
        quiet = flood_test.peak_of(args)[2]
        print("%s, %s: quiet peak %d KiB" % (label, name, quiet))
        for kind in ("distinct", "identical", "near"):
            for count in (20000, 200000, 1000000):
                _, err, peak = flood_test.peak_of(args, (kind, count))
                print("  %-9s %7d: peak %6d KiB  ratio %.3f  loss: %s"
                      % (kind, count, peak, peak / quiet, loss_line(err)))
                sys.stdout.flush()


def main():
    enter_private_namespace("QD_FLOOD_BENCH_NS")
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else here)
    measure(build, "this build")
    if len(sys.argv) > 2:
        # The baseline's own flood sender may not exist: this build's.
        baseline = os.path.abspath(sys.argv[2])
        measure(baseline, "baseline")


if __name__ == "__main__":
    main()
