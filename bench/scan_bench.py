#!/usr/bin/env python3
"""`device-setup --scan` on a host with three network cards.

    bench/scan_bench.py [BUILD_DIR] [N...]

For each N (default 10 and 5000) the devices are spread evenly over three
device namespaces behind veth pairs h1..h3 (subnets 10.20.1-3.0/24, no
default route), each namespace running one device-sim.  The scan's wall
time is reported with how many devices it listed (each MAC must appear
once, on the card it lives behind) and as a multiple of the first N's
scan in the same run (the baseline; every scan includes the fixed 3 s
quiet period).  Every run makes its own network namespaces: nothing leaves
them.
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


def start_net(bin_dir, work, n, first, count):
    ready = os.path.join(work, "ready%d" % n)
    script = (
        "set -e; while ! ip link show d%d >/dev/null 2>&1; do sleep 0.02; done; "
        "ip link set lo up; ip addr add 10.20.%d.2/24 dev d%d; ip link set d%d up; "
        "exec %s/device-sim --count %d --first %d --ready %s"
        % (n, n, n, n, bin_dir, count, first, ready))
    proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script],
                            preexec_fn=die_with_parent,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    own = os.readlink("/proc/self/ns/net")
    for _ in range(500):
        try:
            if os.readlink("/proc/%d/ns/net" % proc.pid) != own:
                break
        except OSError:
            pass
        time.sleep(0.01)
    subprocess.run(["ip", "link", "add", "h%d" % n, "type", "veth", "peer", "name",
                    "d%d" % n, "netns", str(proc.pid)], check=True)
    subprocess.run(["ip", "addr", "add", "10.20.%d.1/24" % n, "dev", "h%d" % n],
                   check=True)
    subprocess.run(["ip", "link", "set", "h%d" % n, "up"], check=True)
    for _ in range(1000):
        if os.path.exists(ready):
            return proc
        time.sleep(0.01)
    raise RuntimeError("device-sim %d did not start" % n)


def one_scan(bin_dir, total):
    """Inside a fresh namespace: build the three networks, scan once.
    Prints "listed misplaced seconds"."""
    work = tempfile.mkdtemp(prefix="qd-scanbench-")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    counts = [total // 3 + (1 if i < total % 3 else 0) for i in range(3)]
    sims, first, home = [], 1, {}
    for i, count in enumerate(counts):
        sims.append(start_net(bin_dir, work, i + 1, first, count))
        for k in range(first, first + count):
            home["fe:00:00:42:%02x:%02x" % (k >> 8, k & 0xff)] = "h%d" % (i + 1)
        first += count
    time.sleep(0.5)   # the veth links come up
    start = time.monotonic()
    r = subprocess.run([os.path.join(bin_dir, "device-setup"), "--scan", "--json"],
                       capture_output=True, text=True)
    seconds = time.monotonic() - start
    found = [json.loads(line) for line in r.stdout.splitlines()]
    macs = [o["mac"] for o in found]
    listed = len(set(macs)) if len(macs) == len(set(macs)) else -1
    misplaced = sum(1 for o in found if home.get(o["mac"]) != o.get("interface"))
    for proc in sims:
        proc.terminate()
        proc.wait()
    subprocess.run(["rm", "-rf", work])
    print(listed, misplaced, "%.3f" % seconds)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one_scan(sys.argv[2], int(sys.argv[3]))
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    sizes = [int(a) for a in sys.argv[2:]] or [10, 5000]
    bin_dir = os.path.join(os.path.abspath(build), "bin")
    for program in ("device-setup", "device-sim"):
        if not os.access(os.path.join(bin_dir, program), os.X_OK):
            sys.exit("%s/%s missing: build it first" % (bin_dir, program))
    print("%8s %8s %10s %10s %11s" % ("devices", "listed", "misplaced", "seconds",
                                       "x_baseline"))
    baseline = None
    for n in sizes:
        out = subprocess.run(["unshare", "--net", "--", sys.executable,
                              os.path.abspath(__file__), "--one", bin_dir, str(n)],
                             capture_output=True, text=True, check=True).stdout
        listed, misplaced, seconds = out.split()
        seconds = float(seconds)
        baseline = baseline or seconds
        print("%8d %8s %10s %10.3f %11.2f" % (n, listed, misplaced, seconds,
                                             seconds / baseline))


if __name__ == "__main__":
    main()
