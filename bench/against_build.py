#!/usr/bin/env python3
"""This build's scan and batch against another build's, in the same run.

    bench/against_build.py BUILD_DIR BASELINE_BUILD_DIR [DEVICES [ROUNDS]]

For a change that should not make the tool slower (a refactoring, a move
of code between files).  DEVICES (default 20000) simulated devices behind
one device-sim; each round runs, with either build's device-setup and in
alternating order so that a drift of the machine's load falls on both:

  scan   --scan --json against the devices (every MAC listed once);
  batch  --batch FILE --json, every row set and verified, against a
         fresh device-sim (the rows ask the same of every round).

The figures are the medians of the rounds: wall time and the tool's CPU
time (user + system), and their ratios this build / baseline.  The scan
includes its fixed quiet period, so its CPU ratio says more than its wall
ratio.  Runs in a private network namespace (the script re-runs itself
under scripts/netns-run): nothing leaves it.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import batch_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(args):
    """Runs args; returns (wall seconds, tool CPU seconds, stdout)."""
    start = time.monotonic()
    process = subprocess.Popen(args, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, process.returncode, out


def scan(tool, count):
    wall, cpu, code, out = timed([tool, '--scan', '--json'])
    macs = [json.loads(line)['mac'] for line in out.splitlines()]
    assert code == 0 and len(macs) == count == len(set(macs)), (code, len(macs))
    return wall, cpu


def batch(tool, rows, count):
    wall, cpu, code, out = timed([tool, '--batch', rows, '--json',
                                  '--timeout', '5'])
    summary = json.loads(out.splitlines()[-1])['summary']
    assert code == 0 and summary['set'] == count, summary
    return wall, cpu


def inner(builds, count, rounds):
    work = tempfile.mkdtemp(prefix='qd-against-')
    rows = batch_bench.write_rows(work, count)
    sim_bin = os.path.join(builds[0], 'bin')
    tools = [os.path.join(b, 'bin', 'device-setup') for b in builds]
    figures = {(kind, i): [] for kind in ('scan', 'batch') for i in (0, 1)}
    for r in range(rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        sim = batch_bench.Sim(sim_bin, work, count, log=False)
        for i in order:
            figures['scan', i].append(scan(tools[i], count))
        sim.stop()
        for i in order:
            sim = batch_bench.Sim(sim_bin, work, count, log=False)
            figures['batch', i].append(batch(tools[i], rows, count))
            sim.stop()
        print('round %d of %d done' % (r + 1, rounds), file=sys.stderr)

    def median(kind, i, k):
        return statistics.median(f[k] for f in figures[kind, i])

    print('devices %d, rounds %d; medians; ratio = this build / baseline'
          % (count, rounds))
    print('%-6s %12s %12s %7s %12s %12s %7s' % (
        '', 'wall s', 'baseline', 'ratio', 'CPU s', 'baseline', 'ratio'))
    for kind in ('scan', 'batch'):
        wall = [median(kind, i, 0) for i in (0, 1)]
        cpu = [median(kind, i, 1) for i in (0, 1)]
        print('%-6s %12.3f %12.3f %7.3f %12.3f %12.3f %7.3f' % (
            kind, wall[0], wall[1], wall[0] / wall[1],
            cpu[0], cpu[1], cpu[0] / cpu[1]))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.split('\n\n')[1])
    if os.environ.get('QD_AGAINST_BENCH_NS') != '1':
        os.environ['QD_AGAINST_BENCH_NS'] = '1'
        os.execv(os.path.join(ROOT, 'scripts', 'netns-run'),
                 ['netns-run', sys.executable] + sys.argv)
    builds = [os.path.abspath(b) for b in sys.argv[1:3]]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    inner(builds, count, rounds)


if __name__ == '__main__':
    main()
