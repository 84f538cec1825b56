#!/usr/bin/env python3
"""What the packet path costs a single request: a query and a setup as
root (CAP_NET_RAW: the packet sockets are opened), with the capability
as an ordinary user (ambient, as setpriv gives it), and as an ordinary
user without it (no packet socket), side by side in the same run; with
one card and with two, quiet and with a core busy.

    bench/packet_path_bench.py BIN_DIR [RUNS [BASELINE_BIN_DIR]]

Each request as it ships and with --broadcast ("bc"): as it ships, a
request with a password on the packet path first asks who answers for
the device and waits the route rule's settle time (LOCATE_SETTLE_US)
for a second station, so its time says what that rule costs; with
--broadcast it goes as an ordinary user's does, so its time says what
the packet sockets cost.  On two cards every run with a password asks
for the device's card first (--claim-wait 0.05 keeps that short).

With a baseline build, its cases take the same turns, against the same
devices.  The figures are the medians of RUNS runs (default 20) and each
case's ratio to the same build's ordinary user in the same setting (the
goal: 1.5 at most).

The device sits on the card's subnet behind a veth pair, each card
with device-sim in a namespace of its own; the benchmark runs in a
private network namespace (it re-runs itself under unshare), so nothing
leaves it.  The busy core is a loop this script starts and ends by its
own pid.  Needs root (namespaces, setpriv).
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

USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
WITH_CAP = USER + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"]
MAC = "fe:00:00:47:00:01"
WHO = [("root", []), ("user+cap", WITH_CAP), ("user", USER)]


def timed(command):
    """Wall seconds of one run, to the end of its output (what a caller
    waits for), and its output."""
    start = time.monotonic()
    r = subprocess.run(command, capture_output=True, text=True)
    return time.monotonic() - start, r


def busy_core():
    """A loop on one core, ended by its own pid."""
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def main():
    if os.geteuid() != 0:
        sys.exit("packet_path_bench.py: needs root (namespaces, setpriv)")
    enter_private_namespace("QD_PACKET_PATH_BENCH_NS")
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    builds = [("new", bin_dir)]
    if len(sys.argv) > 3:
        builds.append(("old", os.path.abspath(sys.argv[3])))
    tmp = tempfile.mkdtemp(prefix="qd-packet-path-bench-")
    os.chmod(tmp, 0o755)
    nets = [Net(1, ["mac=" + MAC], tmp, bin_dir)]
    try:
        for cards in (1, 2):
            if cards == 2:
                nets.append(Net(2, ["mac=fe:00:00:47:00:02"], tmp, bin_dir))
            for load in ("quiet", "busy"):
                run_setting((cards, load), builds, runs)
    finally:
        for net in nets:
            net.stop()


def run_setting(setting, builds, runs):
    cards, load = setting
    cases = []
    for build, path in builds:
        tool = os.path.join(path, "device-setup")
        query = [tool, "--mac", MAC, "--login", "super", "--pw", "tovu"]
        setup = query + ["--gateway", "10.20.1.254"]
        # On two cards every request with a password first asks which
        # card the device is on and listens for claims from the other
        # (3 s unless --claim-wait), with or without the packet path.
        wait = ["--claim-wait", "0.05"] if cards > 1 else []
        for what, command in (("query", query), ("setup", setup)):
            for way, extra in (("", []), (" bc", ["--broadcast"])):
                for who, prefix in WHO:
                    cases.append((build, what + way, who,
                                  prefix + command + wait + extra))
    said = {"query": "Gateway: ", "setup": "Device configured successfully."}
    times = {c[:3]: [] for c in cases}
    loop = busy_core() if load == "busy" else None
    try:
        for case in cases:      # warm the caches once
            timed(case[3])
        # Case after case in every turn: a drift of the machine's load
        # meets them all alike.
        for _ in range(runs):
            for build, what, who, command in cases:
                seconds, r = timed(command)
                if said[what.split()[0]] not in r.stdout + r.stderr:
                    sys.exit("%s %s %s failed: %s%s"
                             % (build, what, who, r.stdout, r.stderr))
                times[(build, what, who)].append(seconds)
    finally:
        if loop:
            loop.kill()
            loop.wait()
    print("%d card%s, %s (median of %d runs, ms; ratio to the same build's"
          " ordinary user)" % (cards, "" if cards == 1 else "s", load, runs))
    for build, what, who in times:
        median = statistics.median(times[(build, what, who)])
        user = statistics.median(times[(build, what, "user")])
        print("  %-4s %-9s %-9s %8.2f  %5.2fx"
              % (build, what, who, median * 1e3, median / user))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
