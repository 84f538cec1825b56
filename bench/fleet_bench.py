#!/usr/bin/env python3
"""A whole fleet in one batch, against a scan of the same devices.

    bench/fleet_bench.py [--busy] [BUILD_DIR [DEVICES]]

DEVICES (default 65534, a /16) simulated devices behind one device-sim, one
batch file with one row each (new address and mask, credentials; --json).
In one run, in a private network namespace (the script re-runs itself
under scripts/netns-run):

  1. the scan (--scan --json): time and peak memory;
  2. the batch: every row queried, set and verified;
  3. the batch again, every row already as asked (a query each);
  4. a sample of 2,000 rows under strace -c -f, for the system calls per
     exchange (skipped without strace).

For 2 and 3: the tool's user and system CPU, its peak memory and the
simulator's CPU in the same interval, so that a reader sees which side
limits. --busy keeps one core busy with another process throughout. The
machine's load average before and after the run is printed with them.

Figures are ratios between measurements of this run (batch / scan, peak
memory beyond the scan's per row); absolute times are for reference.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import batch_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


class Sim(batch_bench.Sim):
    """The batch benchmark's simulator, with its CPU time and the requests
    its log shows."""

    def cpu(self):
        """The simulator's user + system CPU so far, in seconds."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def requests(self):
        with open(self.log) as f:
            return sum(1 for line in f if line.startswith("rx "))


def run(command, sim):
    """Runs command to its end: (seconds, user s, system s, peak KiB,
    simulator CPU s, stdout)."""
    sim_before = sim.cpu()
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    return (seconds, usage.ru_utime, usage.ru_stime, usage.ru_maxrss,
            sim.cpu() - sim_before, out, process.returncode)


def summary_of(out):
    return json.loads(out.splitlines()[-1])["summary"]


def syscalls_per_exchange(tool, bin_dir, work, rows, count):
    """strace -c -f of a batch of count rows: (calls per exchange, the five
    most frequent calls per exchange)."""
    sample = os.path.join(work, "sample.csv")
    with open(rows) as src, open(sample, "w") as dst:
        for n, line in enumerate(src):
            if n > count:
                break
            dst.write(line)
    os.chmod(sample, 0o600)
    sim = Sim(bin_dir, work, count, log=True)
    trace = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", trace, tool, "--batch", sample,
                    "--json", "--timeout", "5"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    exchanges = sim.requests()
    sim.stop()
    calls = {}
    with open(trace) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    total = sum(calls.values())
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
    return exchanges, total / max(exchanges, 1), [
        (name, n / max(exchanges, 1)) for name, n in top]


def inner(bin_dir, count, busy):
    tool = os.path.join(bin_dir, "device-setup")
    work = tempfile.mkdtemp(prefix="qd-fleet-bench-")
    rows = batch_bench.write_rows(work, count)
    # Other work on the machine shows in every figure: the load is part of
    # the result.
    load_before = os.getloadavg()[0]
    spinner = None
    if busy:
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        sim = Sim(bin_dir, work, count, log=False)
        scan = run([tool, "--scan", "--json"], sim)
        listed = len(scan[5].splitlines())
        batch = run([tool, "--batch", rows, "--json", "--timeout", "5"], sim)
        again = run([tool, "--batch", rows, "--json", "--timeout", "5"], sim)
        sim.stop()
        sample = None
        if shutil.which("strace"):
            sample = syscalls_per_exchange(tool, bin_dir, work, rows,
                                           min(count, 2000))
    finally:
        if spinner:
            spinner.kill()
            spinner.wait()
    first, second = summary_of(batch[5]), summary_of(again[5])

    print("devices                      %d%s" % (count, " (one core busy)" if busy else ""))
    print("load average                 %.2f before, %.2f after (1 min; %d cores)"
          % (load_before, os.getloadavg()[0], os.cpu_count()))
    print("scan                         %.2f s, %d listed, peak %d KiB"
          % (scan[0], listed, scan[3]))
    for name, m, s in (("batch (query, set, verify)", batch, first),
                       ("batch again (unchanged)", again, second)):
        print("%-28s %.2f s = %.2f x the scan; set %d, unchanged %d, failed %d"
              % (name, m[0], m[0] / scan[0], s.get("set", 0),
                 s.get("unchanged", 0), s.get("failed", 0)))
        print("%-28s tool CPU %.2f s user + %.2f s system; simulator CPU %.2f s"
              % ("", m[1], m[2], m[4]))
        print("%-28s peak %d KiB = the scan's + %.0f bytes a row"
              % ("", m[3], (m[3] - scan[3]) * 1024.0 / count))
    if sample:
        exchanges, per, top = sample
        print("system calls per exchange    %.1f (strace -c -f, %d exchanges): %s"
              % (per, exchanges, ", ".join("%s %.1f" % t for t in top)))
    shutil.rmtree(work, ignore_errors=True)


def main():
    args = sys.argv[1:]
    busy = "--busy" in args
    args = [a for a in args if a != "--busy"]
    if os.environ.get("QD_FLEET_BENCH_NS") != "1":
        os.environ["QD_FLEET_BENCH_NS"] = "1"
        os.execv(os.path.join(ROOT, "scripts", "netns-run"),
                 ["netns-run", sys.executable] + sys.argv)
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    build = args[0] if args else os.path.join(ROOT, "build")
    count = int(args[1]) if len(args) > 1 else 65534
    inner(os.path.join(os.path.abspath(build), "bin"), count, busy)


if __name__ == "__main__":
    main()
