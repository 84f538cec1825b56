#!/usr/bin/env python3
"""What sending the password to the device alone costs: a setup with the
packet path (as root: a discovery without credentials tells the device's
Ethernet address, then the setup leaves as one frame to it) against the
same setup by broadcast (--broadcast: one datagram to everyone), and a
batch of devices both ways, measured in the same run.

    bench/unicast_bench.py BIN_DIR [RUNS]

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
    tmp = tempfile.mkdtemp(prefix="qd-unicast-bench-")
    macs = ["02:00:00:42:%02x:%02x" % (i >> 8, i & 0xff) for i in range(1, ROWS + 1)]
    net = Net(1, ["mac=" + m for m in macs], tmp, bin_dir)
    tool = os.path.join(bin_dir, "device-setup")
    setup = [tool, "--mac", macs[0], "--login", "super", "--pw", "tovu",
             "--gateway", "10.20.1.254", "--json"]
    rows = "".join('{"mac":"%s","login":"super","pw":"tovu","gateway":"10.20.1.253"}\n'
                   % m for m in macs)
    batch = [tool, "--batch", "-", "--json"]
    medians = {}
    try:
        cases = [("setup, broadcast", setup + ["--broadcast"], None),
                 ("setup, unicast", setup, None),
                 ("batch %d, broadcast" % ROWS, batch + ["--broadcast"], rows),
                 ("batch %d, unicast" % ROWS, batch, rows)]
        for name, command, stdin in cases:
            times = []
            for _ in range(runs):
                start = time.monotonic()
                subprocess.run(command, check=True, capture_output=True, text=True,
                               input=stdin)
                times.append(time.monotonic() - start)
            medians[name] = statistics.median(times)
            print("%-24s median %.3f s over %d runs" % (name, medians[name], runs))
    finally:
        net.stop()
    for kind in ("setup", "batch %d" % ROWS):
        b, u = medians[kind + ", broadcast"], medians[kind + ", unicast"]
        print("%s: unicast / broadcast %.2fx (%+.3f s)" % (kind, u / b, u - b))


if __name__ == "__main__":
    main()
