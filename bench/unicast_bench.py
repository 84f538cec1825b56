#!/usr/bin/env python3
"""What sending the password to the device alone costs: a setup with the
packet path (as root: a discovery without credentials tells the device's
Ethernet address, then the setup leaves as one frame to it) against the
same setup by broadcast (--broadcast: one datagram to everyone), and a
batch of devices both ways, measured in the same run.

    bench/unicast_bench.py BIN_DIR [RUNS [BASELINE_BIN_DIR]]

With a baseline build, its four cases run in the same turns, against the
same devices.

Runs in a network namespace of its own, with device-sim behind a veth
pair; nothing leaves it.  Needs root (the packet path).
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

ROWS = 200


def main():
    if os.geteuid() != 0:
        sys.exit("unicast_bench.py: needs root (the packet path)")
    enter_private_namespace("QD_UNICAST_BENCH_NS")
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    builds = [("", bin_dir)]
    if len(sys.argv) > 3:
        builds.append(("baseline ", os.path.abspath(sys.argv[3])))
    tmp = tempfile.mkdtemp(prefix="qd-unicast-bench-")
    macs = ["fe:00:00:42:%02x:%02x" % (i >> 8, i & 0xff) for i in range(1, ROWS + 1)]
    net = Net(1, ["mac=" + m for m in macs], tmp, bin_dir)
    rows = "".join('{"mac":"%s","login":"super","pw":"tovu","gateway":"10.20.1.253"}\n'
                   % m for m in macs)
    cases = []
    for label, build in builds:
        tool = os.path.join(build, "device-setup")
        setup = [tool, "--mac", macs[0], "--login", "super", "--pw", "tovu",
                 "--gateway", "10.20.1.254", "--json"]
        batch = [tool, "--batch", "-", "--json"]
        cases += [(label + "setup, broadcast", setup + ["--broadcast"], None),
                  (label + "setup, unicast", setup, None),
                  (label + "batch %d, broadcast" % ROWS, batch + ["--broadcast"], rows),
                  (label + "batch %d, unicast" % ROWS, batch, rows)]
    # The cases take turns, run after run: a change in the machine's load
    # meets them all alike rather than the one that ran at that time.
    times = {name: [] for name, _, _ in cases}
    try:
        for _ in range(runs):
            for name, command, stdin in cases:
                start = time.monotonic()
                subprocess.run(command, check=True, capture_output=True, text=True,
                               input=stdin)
                times[name].append(time.monotonic() - start)
    finally:
        net.stop()
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, _, _ in cases:
        print("%-33s median %.3f s over %d runs" % (name, medians[name], runs))
    for label, _ in builds:
        for kind in ("setup", "batch %d" % ROWS):
            b = medians[label + kind + ", broadcast"]
            u = medians[label + kind + ", unicast"]
            print("%s%s: unicast / broadcast %.2fx (%+.3f s)" % (label, kind, u / b, u - b))

if __name__ == "__main__":
    main()
