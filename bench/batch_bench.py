#!/usr/bin/env python3
"""--batch against one device-setup run per device, in the same run.

    bench/batch_bench.py [BUILD_DIR] [DEVICES]

DEVICES (default 1000) simulated devices, one file with one row each (new
address and mask, credentials).  Three measurements, each against a fresh
device-sim in the same private network namespace (the script re-runs
itself under scripts/netns-run):

  1. the batch: every row queried, set and verified;
  2. the baseline: the same rows by one device-setup run per row, one after
     the other (setup with --verify when the tool has it, else a setup and
     a query);
  3. the batch again with 5 % of the devices silent: when the others are
     done (as a ratio to 1.), and that the silent ones are reported after
     their retries.

Figures are ratios between measurements of this run; the absolute times
are printed for reference only.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mac(k):
    return 'fe:00:00:42:%02x:%02x' % (k >> 8, k & 0xff)


def wanted_ip(k):
    return '10.2.%d.%d' % (k >> 8, k & 0xff)


def write_rows(work, count):
    """A batch file with one row per device (new address and mask,
    credentials), readable by its owner alone; returns its path."""
    rows = os.path.join(work, 'rows.csv')
    with open(rows, 'w') as f:
        f.write('mac,login,pw,ip,netmask\n')
        for k in range(1, count + 1):
            f.write('%s,super,tovu,%s,255.255.0.0\n' % (mac(k), wanted_ip(k)))
    os.chmod(rows, 0o600)
    return rows


class Sim:
    """device-sim with count devices, ready when the constructor returns;
    log=False leaves out the log (faster, for the largest runs)."""

    def __init__(self, bin_dir, work, count, faults=None, log=True):
        ready = os.path.join(work, 'sim.ready')
        if os.path.exists(ready):
            os.unlink(ready)
        args = [os.path.join(bin_dir, 'device-sim'), '--count', str(count),
                '--ready', ready]
        self.log = os.path.join(work, 'sim.log') if log else None
        if self.log:
            if os.path.exists(self.log):
                os.unlink(self.log)
            args += ['--log', self.log]
        if faults:
            args += ['--faults', faults, '--seed', '5']
        self.process = subprocess.Popen(args)
        end = time.time() + 60
        while not os.path.exists(ready):
            if time.time() > end or self.process.poll() is not None:
                raise RuntimeError('device-sim did not start')
            time.sleep(0.01)

    def faulty(self):
        with open(self.log) as f:
            return {line.split()[1][4:] for line in f if line.startswith('fault ')}

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run_batch(tool, rows, extra):
    """Runs the batch; returns (seconds, {target: (seconds, row)}, summary)."""
    start = time.monotonic()
    process = subprocess.Popen([tool, '--batch', rows, '--json'] + extra,
                               stdout=subprocess.PIPE, text=True)
    results, summary = {}, None
    for line in process.stdout:
        value = json.loads(line)
        if 'summary' in value:
            summary = value['summary']
        else:
            results[value['target']] = (time.monotonic() - start, value)
    process.wait()
    return time.monotonic() - start, results, summary


def has_verify(tool):
    probe = subprocess.run([tool, '--verify', '--mac', '00:00:00:00:00:00',
                            '--timeout', '1'], capture_output=True, text=True)
    return 'unrecognized option' not in probe.stderr


def inner(bin_dir, count):
    tool = os.path.join(bin_dir, 'device-setup')
    work = tempfile.mkdtemp(prefix='qd-batch-bench-')
    rows = write_rows(work, count)

    # 1. the batch
    sim = Sim(bin_dir, work, count)
    batch_s, results, summary = run_batch(tool, rows, ['--timeout', '5'])
    sim.stop()
    assert summary['set'] == count and summary['failed'] == 0, summary
    assert all(r['verified'] and r['config']['ip'] == wanted_ip(k)
               for k, (_, r) in ((k, results[mac(k)])
                                 for k in range(1, count + 1)))

    # 2. one run per row
    sim = Sim(bin_dir, work, count)
    verify = has_verify(tool)
    start = time.monotonic()
    for k in range(1, count + 1):
        base = [tool, '--mac', mac(k), '--login', 'super', '--pw', 'tovu']
        if verify:
            run = subprocess.run(base + ['--ip', wanted_ip(k), '--netmask',
                                         '255.255.0.0', '--verify'],
                                 capture_output=True, text=True)
            ok = run.returncode == 0
        else:
            subprocess.run(base + ['--ip', wanted_ip(k), '--netmask',
                                   '255.255.0.0'], capture_output=True)
            run = subprocess.run(base, capture_output=True, text=True)
            ok = ('IP address: %s\n' % wanted_ip(k)) in run.stdout
        assert ok, (k, run.stdout, run.stderr)
    sequential_s = time.monotonic() - start
    sim.stop()

    # 3. 5 % silent
    sim = Sim(bin_dir, work, count, faults='silent=5%')
    silent = sim.faulty()
    silent_s, silent_results, silent_summary = run_batch(
        tool, rows, ['--timeout', '1', '--retries', '2'])
    sim.stop()
    others_done = max(t for target, (t, r) in silent_results.items()
                      if target not in silent)
    reported = {target for target, (t, r) in silent_results.items()
                if r.get('error') == 'no_answer'}
    assert reported == silent, (len(reported), len(silent))
    assert silent_summary['set'] == count - len(silent), silent_summary

    print('devices                          %d' % count)
    print('batch (query, set, verify)       %.2f s' % batch_s)
    print('sequential runs (%s)   %.2f s' % (
        'setup --verify' if verify else 'setup + query', sequential_s))
    print('ratio sequential / batch         %.1f x' % (sequential_s / batch_s))
    print('5%% silent: others done after     %.2f s = %.2f x the batch'
          % (others_done, others_done / batch_s))
    print('5%% silent: %d reported no_answer after 1 s x 3 tries, run %.2f s'
          % (len(reported), silent_s))


def main():
    if os.environ.get('QD_BATCH_BENCH_NS') != '1':
        os.environ['QD_BATCH_BENCH_NS'] = '1'
        os.execv(os.path.join(ROOT, 'scripts', 'netns-run'),
                 ['netns-run', sys.executable] + sys.argv)
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build')
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    inner(os.path.join(os.path.abspath(build), 'bin'), count)


if __name__ == '__main__':
    main()
