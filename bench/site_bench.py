#!/usr/bin/env python3
"""The site's commands against their baselines, in the same run.

    bench/site_bench.py [BUILD_DIR] [--long SECONDS]

One card h1 (10.20.1.1/24) with the simulated devices behind it
(tests/e2e/netlab.py; the script re-runs itself under `unshare --net`,
so nothing leaves it), and one more namespace holding 20 addresses of the
/24 on macvlan links of their own (other stations).  As root:

  1. range: 200 devices get addresses from 10.20.1.3/24 in one batch
     (--batch of MAC-only rows with --assign-range), against the same
     batch with those addresses written in the file by hand; every
     device must get a free, unique address and none of the 20;
  2. scan with settings: --scan --with-settings for 300 devices, against
     --scan followed by one --batch --dry-run of MAC-only rows (the
     queries);
  3. watch: from a simulator's start to its "appeared" line (5 samples,
     default interval), and the LAN load: discovery frames per second
     per card, answers per second;
  4. with --long SECONDS: the watch over that long while devices come and
     go every few seconds, its resident memory sampled each 30 s.

Figures are ratios between measurements of this run; the absolute times
are printed for reference only.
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

from netlab import HostNamespace, Net, die_with_parent, enter_private_namespace  # noqa: E402

RANGE_DEVICES = 200
SCAN_DEVICES = 300
HELD = ['10.20.1.%d' % (5 + 11 * i) for i in range(20)]


def mac(k):
    # device k (1-based), as the benchmark gives it to device-sim
    return '02:00:00:42:%02x:%02x' % (k >> 8, k & 0xff)


def tool(bin_dir, args, stdin=None):
    start = time.monotonic()
    r = subprocess.run([os.path.join(bin_dir, 'device-setup')] + args,
                       capture_output=True, text=True, input=stdin, timeout=900)
    return time.monotonic() - start, r


def reset(bin_dir, count):
    """Every device back on an address outside the /24."""
    rows = 'mac,ipacp,ip,netmask\n' + ''.join(
        '%s,none,10.1.%d.%d,255.255.0.0\n' % (mac(k), k >> 8, k & 0xff)
        for k in range(1, count + 1))
    _, r = tool(bin_dir, ['--batch', '-', '--login', 'super', '--pw', 'tovu',
                          '--no-address-check', '--json'], rows)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr


def stations(net):
    """One namespace holding the 20 addresses, each on a link of its own
    MAC; arp_ignore so that each link answers only for its own."""
    holder = HostNamespace()
    holder.run('sysctl -qw net.ipv4.conf.all.arp_ignore=1')
    for i, address in enumerate(HELD):
        name = 'st%d' % i
        subprocess.run(['nsenter', '--net=/proc/%d/ns/net' % net.proc.pid, 'sh', '-c',
                        'ip link add %s link d1 address 02:00:00:99:00:%02x type macvlan'
                        ' mode bridge; ip link set %s netns %d'
                        % (name, i + 1, name, holder.holder.pid)],
                       check=True, capture_output=True)
        holder.run('ip addr add %s/24 dev %s; ip link set %s up' % (address, name, name))
    return holder


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def bench_range(bin_dir, rounds=3):
    plain = 'mac\n' + ''.join('%s\n' % mac(k) for k in range(1, RANGE_DEVICES + 1))
    ranged, by_hand = [], []
    for _ in range(rounds):
        reset(bin_dir, RANGE_DEVICES)
        seconds, r = tool(bin_dir, ['--batch', '-', '--login', 'super', '--pw', 'tovu',
                                    '--assign-range', '10.20.1.3/24', '--json'], plain)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr
        rows = [json.loads(l) for l in r.stdout.splitlines() if '"row"' in l]
        given = [row['changes']['ip']['to'] for row in rows]
        assert len(rows) == RANGE_DEVICES and all(row['result'] == 'set' for row in rows)
        assert len(set(given)) == RANGE_DEVICES and not set(given) & set(HELD)
        ranged.append(seconds)
        reset(bin_dir, RANGE_DEVICES)
        by_row = {row['mac']: row['changes']['ip']['to'] for row in rows}
        text = 'mac,ipacp,ip,netmask\n' + ''.join(
            '%s,none,%s,255.255.255.0\n' % (m, by_row[m]) for m in sorted(by_row))
        seconds, r = tool(bin_dir, ['--batch', '-', '--login', 'super', '--pw', 'tovu',
                                    '--json'], text)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr
        by_hand.append(seconds)
    a, b = median(ranged), median(by_hand)
    print('range: %d devices, 20 addresses held: %.2f s with --assign-range,'
          ' %.2f s by hand: ratio %.2f (goal at most 1.5)' % (RANGE_DEVICES, a, b, a / b))
    return a / b


def bench_settings(bin_dir, rounds=3):
    with_settings, baseline = [], []
    rows = 'mac\n' + ''.join('%s\n' % mac(k) for k in range(1, SCAN_DEVICES + 1))
    for _ in range(rounds):
        seconds, r = tool(bin_dir, ['--scan', '--with-settings', '--login', 'super',
                                    '--pw', 'tovu', '--format', 'csv'])
        assert r.returncode == 0, r.stderr
        assert len(r.stdout.splitlines()) == SCAN_DEVICES + 1
        with_settings.append(seconds)
        scan_s, r = tool(bin_dir, ['--scan', '--json'])
        assert r.returncode == 0, r.stderr
        batch_s, r = tool(bin_dir, ['--batch', '-', '--login', 'super', '--pw', 'tovu',
                                    '--dry-run', '--json'], rows)
        assert r.returncode == 0, r.stdout[-1000:] + r.stderr
        baseline.append(scan_s + batch_s)
    a, b = median(with_settings), median(baseline)
    print('scan with settings: %d devices: %.2f s, scan + one batch of queries %.2f s:'
          ' ratio %.2f (goal at most 1.5)' % (SCAN_DEVICES, a, b, a / b))
    return a / b


class Watcher:
    def __init__(self, bin_dir, *args):
        self.p = subprocess.Popen([os.path.join(bin_dir, 'device-setup'), '--scan',
                                   '--watch', '--json'] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  preexec_fn=die_with_parent)
        self.buffer = b''

    def wait_for(self, text, seconds):
        import select
        end = time.monotonic() + seconds
        fd = self.p.stdout.fileno()
        while time.monotonic() < end:
            while b'\n' in self.buffer:
                line, self.buffer = self.buffer.split(b'\n', 1)
                if text.encode() in line:
                    return json.loads(line), time.monotonic()
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self.buffer += chunk
        return None, None

    def rss_kib(self):
        with open('/proc/%d/status' % self.p.pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.p.send_signal(2)
        rest = self.p.stdout.read()
        self.p.wait()
        summary = [json.loads(l) for l in (self.buffer + rest).splitlines()
                   if b'"summary"' in l]
        return summary[-1]['summary'] if summary else None


def start_sim(bin_dir, net, spec):
    return subprocess.Popen(['nsenter', '--net=/proc/%d/ns/net' % net.proc.pid,
                             os.path.join(bin_dir, 'device-sim'), '--device', spec],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=die_with_parent)


def bench_watch(bin_dir, net):
    w = Watcher(bin_dir)
    assert w.wait_for(mac(SCAN_DEVICES), 10)[0], 'the devices never appeared'
    samples = []
    for i in range(5):
        m = '02:00:00:42:ee:%02x' % i
        started = time.monotonic()
        sim = start_sim(bin_dir, net, 'mac=%s' % m)
        event, at = w.wait_for(m, 10)
        assert event and event['event'] == 'appeared'
        samples.append(at - started)
        sim.terminate()
        sim.wait()
        event, _ = w.wait_for(m, 15)
        assert event and event['event'] == 'gone'
    # The load: a quiet minute's share of the rounds.
    time.sleep(20)
    summary = w.stop()
    print('watch: from a simulator\'s start to its line: mean %.2f s, max %.2f s'
          ' (interval 2 s: ratio of the max to the interval %.2f)'
          % (sum(samples) / len(samples), max(samples), max(samples) / 2.0))
    rate = summary['sent'] / summary['seconds']
    print('watch: LAN load: %.2f discovery frames/s on the card (%d rounds in %.0f s),'
          ' %.0f answers/s from %d devices' % (rate, summary['rounds'], summary['seconds'],
                                                rate * SCAN_DEVICES, SCAN_DEVICES))


def bench_long(bin_dir, net, seconds):
    w = Watcher(bin_dir)
    assert w.wait_for(mac(SCAN_DEVICES), 10)[0]
    end = time.monotonic() + seconds
    samples = []
    next_sample = time.monotonic()
    i = 0
    while time.monotonic() < end:
        m = '02:00:00:42:ef:%02x' % (i % 200)
        sim = start_sim(bin_dir, net, 'mac=%s' % m)
        time.sleep(3)
        sim.terminate()
        sim.wait()
        time.sleep(2)
        i += 1
        if time.monotonic() >= next_sample:
            samples.append(w.rss_kib())
            next_sample += 30
    summary = w.stop()
    print('watch over %.0f s: %d devices came and went; %d appeared, %d gone;'
          ' resident memory each 30 s (KiB): %s'
          % (summary['seconds'], i, summary['appeared'], summary['gone'],
             ' '.join(str(s) for s in samples)))


def main():
    enter_private_namespace('QD_SITE_BENCH_NS')
    args = sys.argv[1:]
    long_s = 0
    if '--long' in args:
        at = args.index('--long')
        long_s = float(args[at + 1])
        del args[at:at + 2]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, 'build'))
    bin_dir = os.path.join(build, 'bin')
    tmp = tempfile.mkdtemp(prefix='qd-site-bench-')
    # Explicit MACs: the benchmark names its devices itself.
    specs = ['mac=%s,ip=10.1.%d.%d' % (mac(k), k >> 8, k & 0xff)
             for k in range(1, SCAN_DEVICES + 1)]
    net = Net(1, specs, tmp, bin_dir)
    holder = stations(net)
    try:
        bench_range(bin_dir)
        reset(bin_dir, SCAN_DEVICES)
        bench_settings(bin_dir)
        bench_watch(bin_dir, net)
        if long_s:
            bench_long(bin_dir, net, long_s)
    finally:
        net.stop()
        holder.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
