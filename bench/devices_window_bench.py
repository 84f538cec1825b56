#!/usr/bin/env python3
"""The devices window against the command line, in the same run.

    bench/devices_window_bench.py [BUILD_DIR] [DEVICES] [SET]

DEVICES (default 200) simulated devices in a private network namespace
(the script re-runs itself under scripts/netns-run) and a private X
server (Xvfb), the window driven with xdotool and read through its test
trace (QD_GUI_TRACE).  Two figures, each a ratio between measurements of
this run:

  1. the table filled: from the window's start until the devices window
     lists every device (opened at once, during the start-up scan),
     against one `device-setup --scan` of the same devices;
  2. a range set: SET (default 50) devices set from one form (from the
     press of "Set selected devices" until the last row's result: the
     address check, the question answered at once, query, setup and
     verify), against `device-setup --batch` with the same rows (its own
     address check included).

The absolute times are printed for reference only.
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if os.environ.get('QD_IN_NETNS') != os.readlink('/proc/self/ns/net'):
    os.execv(os.path.join(ROOT, 'scripts', 'netns-run'),
             [os.path.join(ROOT, 'scripts', 'netns-run'), sys.executable] + sys.argv)

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build')
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 200
SET = int(sys.argv[3]) if len(sys.argv) > 3 else 50
BIN = os.path.join(BUILD, 'bin')
MARK = 'Bench'   # the type of the devices the range sets: the filter finds them


def mac(k):
    return 'fe:00:00:42:%02x:%02x' % (k >> 8, k & 0xff)


def start_sim(work):
    ready = os.path.join(work, 'sim.ready')
    if os.path.exists(ready):
        os.unlink(ready)
    args = [os.path.join(BIN, 'device-sim'), '--ready', ready]
    for k in range(1, COUNT + 1):
        args += ['--device', 'mac=%s%s' % (mac(k), ',bn=' + MARK if k <= SET else '')]
    sim = subprocess.Popen(args)
    end = time.time() + 60
    while not os.path.exists(ready):
        if time.time() > end or sim.poll() is not None:
            raise RuntimeError('device-sim did not start')
        time.sleep(0.01)
    return sim


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x1024x24',
                             '-nolisten', 'tcp'], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    while not number.endswith(b'\n'):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError('Xvfb did not start')
        number += chunk
    os.close(r)
    return xvfb, ':' + number.decode().strip()


class Window:
    def __init__(self, display, trace):
        self.display, self.trace = display, trace
        env = dict(os.environ, DISPLAY=display, QD_GUI_TRACE=trace)
        self.started = time.time()
        self.process = subprocess.Popen([os.path.join(BIN, 'device-setup')], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.main = self.wait_window('Device Setup 1.2.3')

    def xdotool(self, *args):
        subprocess.run(['xdotool'] + list(args), check=True,
                       env=dict(os.environ, DISPLAY=self.display))

    def wait_window(self, name, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            r = subprocess.run(['xdotool', 'search', '--name', '^%s$' % name],
                               capture_output=True, text=True,
                               env=dict(os.environ, DISPLAY=self.display))
            if r.stdout.strip():
                return r.stdout.split()[0]
            time.sleep(0.05)
        raise RuntimeError('no window ' + name)

    def click(self, window, x, y):
        self.xdotool('mousemove', '--window', window, str(x), str(y), 'click', '1')

    def type_into(self, window, x, y, text):
        self.click(window, x, y)
        self.xdotool('key', 'ctrl+a', 'BackSpace')
        self.xdotool('type', '--delay', '2', text)

    def lines(self, kind):
        try:
            with open(self.trace) as f:
                return [l[len(kind) + 2:].rstrip('\n') for l in f if l.startswith(kind + ': ')]
        except FileNotFoundError:
            return []

    def wait_line(self, kind, ok, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            for line in self.lines(kind):
                if ok(line):
                    return time.time()
            time.sleep(0.01)
        raise RuntimeError('no %s line as wanted' % kind)

    def close(self):
        self.process.kill()
        self.process.wait()


def main():
    with tempfile.TemporaryDirectory(prefix='qd-devices-bench') as work:
        sim = start_sim(work)
        xvfb, display = start_xvfb()
        try:
            # The scan from the command line.
            t0 = time.time()
            subprocess.run([os.path.join(BIN, 'device-setup'), '--scan'], check=True,
                           stdout=subprocess.DEVNULL)
            scan_s = time.time() - t0

            # The batch from the command line (the window, once started, holds
            # the tool's port).
            rows = os.path.join(work, 'rows.csv')
            with open(rows, 'w') as f:
                f.write('mac,login,pw,ip,netmask\n')
                for k in range(1, SET + 1):
                    f.write('%s,super,tovu,10.60.%d.%d,255.255.0.0\n' % (mac(k), k >> 8, k & 0xff))
            os.chmod(rows, 0o600)
            t0 = time.time()
            subprocess.run([os.path.join(BIN, 'device-setup'), '--batch', rows],
                           check=True, stdout=subprocess.DEVNULL)
            cli_s = time.time() - t0

            # The window: its table, then the range set.
            window = Window(display, os.path.join(work, 'trace'))
            window.click(window.main, 75, 27)
            devices = window.wait_window('Device Setup - Devices')
            window.xdotool('windowmove', devices, '0', '0')
            filled = window.wait_line('devices-rows', lambda l: l.count('|') + 1 == COUNT)
            table_s = filled - window.started
            # A sort of every row: a click on the MAC heading, until the
            # table lists them the other way.
            before = len(window.lines('devices-rows'))
            t0 = time.time()
            window.click(devices, 77, 59)
            sorted_at = window.wait_line(
                'devices-rows', lambda l: l.startswith(mac(COUNT)) and l.count('|') + 1 == COUNT)
            sort_s = sorted_at - t0
            assert len(window.lines('devices-rows')) > before

            window.type_into(devices, 180, 22, MARK)
            window.wait_line('devices-rows', lambda l: l.count('|') + 1 == SET)
            window.click(devices, 380, 22)                  # Select all
            window.type_into(devices, 180, 427, '10.50.0.10')
            window.type_into(devices, 430, 427, '255.255.0.0')
            window.type_into(devices, 180, 462, 'super')
            window.type_into(devices, 430, 462, 'tovu')
            t0 = time.time()
            window.click(devices, 205, 502)                 # Set selected devices
            window.wait_line('ask', lambda l: l.startswith('Set %d devices' % SET))
            window.xdotool('key', 'Tab', 'space')
            done = window.wait_line('devices-progress', lambda l: l.startswith('Done: '))
            window_s = done - t0
            result = window.lines('devices-progress')[-1]
            window.close()
        finally:
            xvfb.kill()
            sim.kill()
            xvfb.wait()
            sim.wait()

    print('devices: %d, set: %d' % (COUNT, SET))
    print('table filled from the start: %.2f s; one --scan: %.2f s; ratio %.2f'
          % (table_s, scan_s, table_s / scan_s))
    print('sort of %d rows: %.3f s from the click (xdotool included)' % (COUNT, sort_s))
    print('range set in the window: %.2f s (%s); --batch: %.2f s; ratio %.2f'
          % (window_s, result, cli_s, window_s / cli_s))


if __name__ == '__main__':
    main()
