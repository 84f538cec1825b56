#!/usr/bin/env python3
"""What the route rule costs a single setup with the packet path: this
build against a baseline build, in the same run, one device on one card.

    bench/route_bench.py BIN_DIR BASELINE_BIN_DIR [RUNS]

The password goes to the one station heard answering for the device; to
hear a second one beside a fast neighbour the tool listens 0.5 s past the
first answer, unless that answer came from the MAC itself as its
Ethernet address, as a genuine device's does.  So two layouts:

  genuine  the device's card has the device's MAC (a real device)
  other    the card has another address (a simulator, a device behind a
           host's card): the settle time is paid

Each round runs both builds in alternating order; the figures are medians
of wall time and their ratio this build / baseline.  Runs in network
namespaces of its own (netlab); needs root (the packet path).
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

MAC = "fe:00:00:42:77:01"


def setup(tool, n):
    args = [tool, "--mac", MAC, "--login", "super", "--pw", "tovu",
            "--gateway", "10.20.1.%d" % (100 + n % 100), "--json"]
    start = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True)
    took = time.monotonic() - start
    assert r.returncode == 0, r.stdout + r.stderr
    return took


def main():
    if os.geteuid() != 0:
        sys.exit("route_bench.py: needs root (the packet path)")
    enter_private_namespace("QD_ROUTE_BENCH_NS")
    builds = [("this", os.path.abspath(sys.argv[1])),
              ("baseline", os.path.abspath(sys.argv[2]))]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    tmp = tempfile.mkdtemp(prefix="qd-route-bench-")
    net = Net(1, ["mac=%s" % MAC], tmp, builds[0][1])
    try:
        for layout in ("other", "genuine"):
            if layout == "genuine":
                subprocess.run(["nsenter", "-t", str(net.proc.pid), "-n", "ip", "link",
                                "set", "d1", "address", MAC], check=True)
            times = {name: [] for name, _ in builds}
            for n in range(runs):
                order = builds if n % 2 == 0 else builds[::-1]
                for name, bin_dir in order:
                    times[name].append(setup(os.path.join(bin_dir, "device-setup"), n))
            medians = {name: statistics.median(t) for name, t in times.items()}
            for name, _ in builds:
                print("%-8s setup, %-8s median %.3f s over %d runs"
                      % (name, layout, medians[name], runs))
            print("%-8s this / baseline %.2fx (%+.3f s)"
                  % (layout, medians["this"] / medians["baseline"],
                     medians["this"] - medians["baseline"]))
    finally:
        net.stop()


if __name__ == "__main__":
    main()
