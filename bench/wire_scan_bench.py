#!/usr/bin/env python3
"""Whole scans of device-setup against device-sim, with one core kept busy.

    bench/wire_scan_bench.py [BUILD_DIR [RUNS [BASELINE_BUILD_DIR]]]

Each run, in a private network namespace of its own (the script re-runs
itself under `unshare --net`; loopback only, so nothing leaves it):

  - as root (the wire path: packet rings):  `device-setup --scan --json`
    against 10 devices (the baseline) and against 65,534 (a full /16);
  - as an ordinary user (setpriv, no capability: the UDP socket alone)
    against 20,000.

The devices are a fast sender (tools/burst_sender.c): when the scan
request arrives it sends one prepared answer per device, with the
parameters device-sim gives its devices, in sendmmsg batches; device-sim
spends more time per answer than the tool does, so it would measure
itself.  A second process spins on one core for the whole run, as another
program on a busy machine would.  Printed per run: devices listed, the "dropped"
line of the tool if any, wall time, and the peak resident memory of the
tool; then the ratio 65,534 / 10 of the wall times (goal: at most 1.2;
each scan includes its 3-second quiet period) and its median over runs.

With a baseline build folder (another version of the tool, built from
its own tree), each run scans 10 and 65,534 devices with it too, in the
same namespace and under the same load, and prints its time ratio
beside this build's, and the tool's CPU time for 65,534 devices, this
build's against the baseline's: that tells whether a change made the
per-answer work dearer, which the wall time, mostly the quiet period,
hides.
"""
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "--inh-caps=-all"]


def start_sim(build, count, work):
    ready = os.path.join(work, "ready%d" % count)
    if os.path.exists(ready):
        os.unlink(ready)
    sim = subprocess.Popen([os.path.join(build, "bin", "burst_sender"),
                            str(count), ready],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(3000):
        if os.path.exists(ready):
            return sim
        time.sleep(0.01)
    raise RuntimeError("burst_sender %d did not start" % count)


def scan(build, count, work, user=False):
    """One scan: (listed, dropped object or None, seconds, peak KiB)."""
    sim = start_sim(build, count, work)
    rss = os.path.join(work, "rss")
    if os.path.exists(rss):
        os.unlink(rss)      # root's file: the ordinary user could not write it
    try:
        command = ([] if not user else UNPRIVILEGED) + [
            "/usr/bin/time", "-f", "%M %U %S", "-o", os.path.join(work, "rss"),
            os.path.join(build, "bin", "device-setup"), "--scan", "--json"]
        start = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, timeout=120)
        seconds = time.monotonic() - start
    finally:
        sim.terminate()
        sim.wait()
    if r.returncode != 0:
        raise RuntimeError("scan of %d failed (%d): %s" % (count, r.returncode, r.stderr))
    listed, dropped = 0, None
    for line in r.stdout.splitlines():
        o = json.loads(line)
        if "target" in o:
            listed += 1
        elif "dropped" in o:
            dropped = o["dropped"]
    with open(os.path.join(work, "rss")) as f:
        fields = f.read().split()
    peak, cpu = int(fields[-3]), float(fields[-2]) + float(fields[-1])
    return listed, dropped, seconds, peak, cpu


def median(values):
    values = sorted(values)
    return values[(len(values) - 1) // 2]


def main():
    if os.environ.get("QD_BENCH_NS") != str(os.getpid()):
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c",
                              'QD_BENCH_NS=$$ exec "$@"', "sh",
                              sys.executable] + sys.argv)
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                            os.path.join(os.path.dirname(__file__), "..", "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    baseline = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
    work = tempfile.mkdtemp(prefix="qd-wire-bench-")
    os.chmod(work, 0o777)     # the ordinary user's /usr/bin/time writes here

    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    ratios = []
    cpu_ratios = []
    try:
        for run in range(1, runs + 1):
            base = scan(build, 10, work)
            full = scan(build, 65534, work)
            plain = scan(build, 20000, work, user=True)
            ratio = full[2] / base[2]
            ratios.append(ratio)
            print("run %d:" % run)
            for name, (listed, dropped, seconds, peak, cpu) in (
                    ("root, 10 devices", base), ("root, 65534 devices", full),
                    ("user, 20000 devices", plain)):
                print("  %-20s listed %5d  %5.2f s (CPU %4.2f s)  peak RSS %6d KiB"
                      "  dropped %s" % (name, listed, seconds, cpu, peak,
                                        json.dumps(dropped)))
            print("  ratio time(65534) / time(10) = %.3f (goal <= 1.2)" % ratio)
            if baseline:
                old_base = scan(baseline, 10, work)
                old_full = scan(baseline, 65534, work)
                cpu_ratios.append(full[4] / max(old_full[4], 0.001))
                for name, (listed, dropped, seconds, peak, cpu) in (
                        ("baseline, 10", old_base), ("baseline, 65534", old_full)):
                    print("  %-20s listed %5d  %5.2f s (CPU %4.2f s)  peak RSS %6d KiB"
                          "  dropped %s" % (name, listed, seconds, cpu, peak,
                                            json.dumps(dropped)))
                print("  baseline: ratio time(65534) / time(10) = %.3f"
                      % (old_full[2] / old_base[2]))
                print("  CPU(65534), this build / baseline = %.3f" % cpu_ratios[-1])
            sys.stdout.flush()
    finally:
        busy.send_signal(signal.SIGKILL)
        busy.wait()
    print("median ratio time(65534) / time(10) over %d runs = %.3f (goal <= 1.2)"
          % (runs, median(ratios)))
    if baseline:
        print("median CPU(65534), this build / baseline = %.3f (goal <= 1.0 within noise)"
              % median(cpu_ratios))


if __name__ == "__main__":
    main()
