#!/usr/bin/env python3
"""What the address check costs: the same setups with and without it.

    bench/address_check_bench.py [BUILD_DIR] [ROWS] [SINGLES]

One card h1 (10.20.0.1/16) with ROWS (default 300) simulated devices
behind it (tests/e2e/netlab.py: a veth pair into a namespace of their
own; the script re-runs itself under `unshare --net`, so nothing leaves
it).  Nobody holds the addresses given, so every probe waits its whole
time: the cost measured is the cost of a check that finds the address
free.  Four measurements, as root (the ARP probe) and again as an
ordinary user (the neighbour table):

  1. SINGLES (default 10) single setups (--json) one after the other,
     each with the check;
  2. the same with --no-address-check;
  3. one batch of ROWS rows (query, set, verify), with the check (all
     rows probed in one wait);
  4. the same with --no-address-check;
  5. and 6. the same two with a tenth of the rows.

Figures are ratios between measurements of this run; the absolute times
are printed for reference only.  What the check adds to a batch is shown
in probe waits (300 ms, QD_ADDR_PROBE_WAIT_MS): one wait for all rows,
so the figure stays near 1 for a tenth of the rows as for all of them,
while the ratio grows as the batch without it gets faster.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

from netlab import Net, enter_private_namespace  # noqa: E402

USER = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups',
        '--inh-caps=-all']


WAIT_S = 0.3    # QD_ADDR_PROBE_WAIT_MS


def mac(k):
    # device-sim's generated device k + 1: the one given by --device is 1
    return 'fe:00:00:42:%02x:%02x' % ((k + 1) >> 8, (k + 1) & 0xff)


def wanted_ip(k, round_):
    # a new address every round, so that every row changes and is set
    return '10.20.%d.%d' % (10 + 4 * round_ + (k >> 8), k & 0xff)


def tool(bin_dir, user, args, stdin=None):
    start = time.monotonic()
    r = subprocess.run((USER if user else []) + [os.path.join(bin_dir, 'device-setup')] + args,
                       capture_output=True, text=True, input=stdin, timeout=600)
    return time.monotonic() - start, r


def singles(bin_dir, user, count, check, round_):
    total = 0.0
    for k in range(1, count + 1):
        args = ['--mac', mac(k), '--login', 'super', '--pw', 'tovu', '--ipacp', 'none',
                '--ip', wanted_ip(k, round_), '--json']
        if not check:
            args.append('--no-address-check')
        seconds, r = tool(bin_dir, user, args)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        total += seconds
    return total


def batch(bin_dir, user, rows, check, round_):
    text = 'mac,login,pw,ipacp,ip,netmask\n' + ''.join(
        '%s,super,tovu,none,%s,255.255.0.0\n' % (mac(k), wanted_ip(k, round_))
        for k in range(1, rows + 1))
    args = ['--batch', '-', '--json']
    if not check:
        args.append('--no-address-check')
    seconds, r = tool(bin_dir, user, args, stdin=text)
    summary = json.loads(r.stdout.splitlines()[-1])['summary']
    assert r.returncode == 0 and summary['set'] == rows, (r.returncode, summary, r.stderr)
    return seconds


def main():
    enter_private_namespace('QD_ADDRESS_BENCH_NS')
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build')
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    bin_dir = os.path.join(os.path.abspath(build), 'bin')
    work = tempfile.mkdtemp(prefix='qd-address-bench-')
    os.chmod(work, 0o755)
    net = Net(1, ['mac=fe:00:00:42:00:01'], work, bin_dir, extra=['--count', str(rows)],
              host_address='10.20.0.1/16', device_address='10.20.0.2/16')
    try:
        print('rows %d, single setups %d' % (rows, count))
        round_ = 0
        for user in (False, True):
            way = 'ordinary user (neighbour table)' if user else 'root (ARP probe)'
            figures = {}
            tenth = max(1, rows // 10)
            for name, run in (('single', lambda c: singles(bin_dir, user, count, c, round_)),
                              ('batch', lambda c: batch(bin_dir, user, rows, c, round_)),
                              ('tenth', lambda c: batch(bin_dir, user, tenth, c, round_))):
                for check in (True, False):
                    subprocess.run(['ip', 'neigh', 'flush', 'dev', 'h1'], check=True)
                    figures[(name, check)] = run(check)
                    round_ += 1
            print(way)
            print('  %d single setups, checked      %.2f s (%.0f ms each)'
                  % (count, figures[('single', True)], 1000 * figures[('single', True)] / count))
            print('  %d single setups, unchecked    %.2f s (%.0f ms each)'
                  % (count, figures[('single', False)], 1000 * figures[('single', False)] / count))
            print('  ratio single checked / unchecked   %.2f x'
                  % (figures[('single', True)] / figures[('single', False)]))
            print('  batch of %d, checked          %.2f s' % (rows, figures[('batch', True)]))
            print('  batch of %d, unchecked        %.2f s' % (rows, figures[('batch', False)]))
            print('  ratio batch checked / unchecked    %.2f x'
                  % (figures[('batch', True)] / figures[('batch', False)]))
            for name, n in (('batch', rows), ('tenth', tenth)):
                print('  batch of %d: the check adds %.2f probe waits'
                      % (n, (figures[(name, True)] - figures[(name, False)]) / WAIT_S))
    finally:
        net.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
