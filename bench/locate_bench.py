#!/usr/bin/env python3
"""What finding a device's card costs: a query on a host with two cards
(a discovery on both, then the claim wait that shows whether the MAC
answers on the other card too: 3 s by default, 1 s with --timeout 1, the
half second after the answer with --claim-wait 0)
against the same query with its card named (one datagram out, no
discovery), measured in the same run.

    bench/locate_bench.py BIN_DIR [RUNS]

Runs in a network namespace of its own, with device-sim behind two veth
pairs; nothing leaves it.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "e2e"))
from netlab import Net, enter_private_namespace  # noqa: E402


def main():
    enter_private_namespace("QD_LOCATE_BENCH_NS")
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tmp = tempfile.mkdtemp(prefix="qd-locate-")
    nets = [Net(1, ["mac=fe:00:00:42:01:02"], tmp, bin_dir, card="a0"),
            Net(2, ["mac=fe:00:00:42:02:02"], tmp, bin_dir, card="b0")]
    query = [os.path.join(bin_dir, "device-setup"), "--mac", "fe:00:00:42:01:02",
             "--login", "super", "--pw", "tovu", "--json"]
    medians = {}
    try:
        cases = [("card named", ["--interface", "a0"]),
                 ("two cards", []),
                 ("two cards, --timeout 1", ["--timeout", "1"]),
                 ("two cards, --claim-wait 0", ["--claim-wait", "0"])]
        for name, extra in cases:
            times = []
            for _ in range(runs):
                start = time.monotonic()
                subprocess.run(query + extra, check=True, capture_output=True)
                times.append(time.monotonic() - start)
            medians[name] = statistics.median(times)
            print("%-26s median %.3f s over %d queries" % (name, medians[name], runs))
    finally:
        for net in nets:
            net.stop()
    for name, _ in cases[1:]:
        print("%s / card named: %.1fx (+%.3f s)"
              % (name, medians[name] / medians["card named"],
                 medians[name] - medians["card named"]))


if __name__ == "__main__":
    main()
