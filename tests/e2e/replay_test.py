#!/usr/bin/env python3
"""A device's answer replayed on another card, and a device slower than a
neighbour that answers in its name.

    replay_test.py BIN_DIR [unittest arguments]

The host has two cards: ha<N> (10.20.<N>.1/24), behind which the device
answers at layer 2 from 192.168.50.100, an address of the other card's
network, so that the host drops it (rp_filter 1) and only ha<N>'s ring
hears it; and hB (192.168.50.1/24), behind which a neighbour
(replayer.py) answers every request for the device's MAC at once from
192.168.50.100: with the device's own answer bytes, as two IP fragments
(which no ring takes: the UDP socket alone hears them, on hB) or as one
frame; or, against a slow device (700 ms, 2 s), with any answer of its
own.  Whatever the tool does, no credential may reach hB: the single
command, --batch and --dry-run find the MAC claimed on both cards, and
--scan lists it as a conflict.  With the device's card named, the device
is set up.  Needs root (namespaces, the wire path); everything runs in
network namespaces the script makes itself.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (Net, Window, die_with_parent, enter_private_namespace,
                    json_lines, params, wait_for_own_namespace, window_unavailable)

BIN = None
TMP = None
DEVICE = "02:00:00:42:00:01"
PASSWORD = "tovu"     # device-sim's factory password (login "super")
SPOOFED = "192.168.50.100"
NEIGHBOUR = None


class Neighbour:
    """replayer.py in a namespace of its own behind card hB."""

    def __init__(self):
        self.control = os.path.join(TMP, "neighbour.json")
        self.log = os.path.join(TMP, "neighbour.log")
        self.set(mode="forged")
        script = ("set -e; while ! ip link show nb >/dev/null 2>&1; do sleep 0.02; done; "
                  "ip link set lo up; ip addr add %s/24 dev nb; ip link set nb up; "
                  "exec %s %s %s %s"
                  % (SPOOFED, sys.executable,
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "replayer.py"),
                     self.control, self.log))
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script],
                                     preexec_fn=die_with_parent)
        wait_for_own_namespace(self.proc.pid, os.readlink("/proc/self/ns/net"))
        for command in ("ip link add hB type veth peer name nb netns %d" % self.proc.pid,
                        "ip addr add 192.168.50.1/24 dev hB", "ip link set hB up"):
            subprocess.run(["sh", "-c", command], check=True)
        for _ in range(500):
            if os.path.exists(self.log) and b"state UP" in subprocess.run(
                    ["ip", "link", "show", "hB"], capture_output=True).stdout:
                break
            time.sleep(0.02)
        else:
            raise RuntimeError("the neighbour did not start")

    def set(self, **settings):
        c = {"mac": DEVICE, "source": SPOOFED}
        c.update(settings)
        with open(self.control + ".new", "w") as f:
            json.dump(c, f)
        os.rename(self.control + ".new", self.control)

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [l for l in f.read().splitlines() if l.startswith("rx ")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def setUpModule():
    global TMP, NEIGHBOUR
    TMP = tempfile.mkdtemp(prefix="qd-replay-")
    # The host drops answers whose source it would route out of another
    # card: the device's, from hB's network on ha<N>.
    with open("/proc/sys/net/ipv4/conf/all/rp_filter", "w") as f:
        f.write("1\n")
    NEIGHBOUR = Neighbour()


def tearDownModule():
    NEIGHBOUR.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def tool(*args, timeout=90):
    return subprocess.run([os.path.join(BIN, "device-setup")] + list(args),
                          capture_output=True, text=True, timeout=timeout)


def start_device(n, delay):
    """The device behind card ha<n>, answering at layer 2 after delay ms."""
    return Net(n, ["mac=%s,delay=%d" % (DEVICE, delay)], TMP, BIN, card="ha%d" % n,
               extra=["--wire", "d%d" % n, "--wire-src", SPOOFED], device_address=None)


def stop_device(device):
    device.stop()
    # The card goes with the device's namespace; the next test must not
    # find a third card.
    for _ in range(500):
        if subprocess.run(["ip", "link", "show", device.card],
                          capture_output=True).returncode != 0:
            return
        time.sleep(0.02)


class Lab:
    """What every case checks: no credential on hB, the conflict named."""

    device = None

    def mark_logs(self):
        self.marks = (self.device.mark(), len(NEIGHBOUR.lines()))

    def received(self):
        time.sleep(0.3)     # the logs are written in their own time
        return (self.device.received_since(self.marks[0]),
                NEIGHBOUR.lines()[self.marks[1]:])

    def assertNothingOnHB(self):
        real, neighbour = self.received()
        self.assertTrue(neighbour, "the neighbour heard no request")
        for line in neighbour:
            self.assertNotIn("supw=", line)
            self.assertNotIn("su=", line)
        for line in real:
            self.assertNotIn("supw=", line)
        return real, neighbour

    def assertConflict(self, o):
        self.assertEqual(o["error"], "interface_conflict", o)
        self.assertEqual(sorted(o["interfaces"]), sorted([self.device.card, "hB"]))

    def check_every_front_end(self, timeout):
        card = self.device.card
        with self.subTest(front="single"):
            self.mark_logs()
            r = tool("--mac", DEVICE, "--login", "super", "--pw", PASSWORD,
                     "--json", "--timeout", timeout)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertConflict(json_lines(r.stdout)[0])
            self.assertNothingOnHB()
        with self.subTest(front="setup, the nine options alone"):
            self.mark_logs()
            r = tool("--mac", DEVICE, "--login", "super", "--pw", PASSWORD,
                     "--ip", "10.20.9.9")
            self.assertEqual((r.returncode, r.stdout), (0, ""))
            self.assertIn("answered on more than one interface", r.stderr)
            self.assertNothingOnHB()
        with self.subTest(front="scan"):
            self.mark_logs()
            r = tool("--scan", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            got = {o["mac"]: o for o in json_lines(r.stdout)}
            self.assertIs(got[DEVICE]["conflict"], True, got)
            self.assertIsNone(got[DEVICE]["interface"])
            self.assertEqual(sorted(got[DEVICE]["interfaces"]), sorted([card, "hB"]))
        rows = os.path.join(TMP, "rows.csv")
        with open(rows, "w") as f:
            f.write("mac,login,pw,ip\n%s,super,%s,10.20.9.8\n" % (DEVICE, PASSWORD))
        os.chmod(rows, 0o600)
        for extra in ([], ["--dry-run"]):
            with self.subTest(front="batch", extra=extra):
                self.mark_logs()
                r = tool("--batch", rows, "--json", "--timeout", timeout, *extra)
                self.assertEqual(r.returncode, 10, r.stdout + r.stderr)
                row = [o for o in json_lines(r.stdout) if o.get("target") == DEVICE][0]
                self.assertConflict(row)
                self.assertNothingOnHB()
        with self.subTest(front="the device's card named"):
            self.mark_logs()
            r = tool("--mac", DEVICE, "--login", "super", "--pw", PASSWORD,
                     "--ip", "10.20.9.7", "--interface", card, "--json",
                     "--timeout", timeout)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(json_lines(r.stdout)[0]["interface"], card)
            real, neighbour = self.received()
            self.assertEqual(neighbour, [])
            self.assertTrue(any(params(l).get("supw") == PASSWORD for l in real))


class ReplayedAnswer(Lab, unittest.TestCase):
    """The neighbour sends the device's own answer bytes back."""

    @classmethod
    def setUpClass(cls):
        cls.device = start_device(1, 0)
        # The device's answer to a discovery, as the neighbour copies it.
        NEIGHBOUR.set(mode="forged")
        mark = cls.device.mark()
        r = tool("--scan", "--interface", "ha1", "--json")
        assert DEVICE in r.stdout, r.stdout + r.stderr
        sent = [l for l in cls.device.lines("tx") if " seq=" in l]
        cls.template = sent[-1].split(" hex=", 1)[1].split()[0]
        assert mark is not None

    @classmethod
    def tearDownClass(cls):
        stop_device(cls.device)

    def test_fragments(self):
        NEIGHBOUR.set(mode="fragments", template=self.template)
        self.check_every_front_end("3")

    def test_one_frame(self):
        NEIGHBOUR.set(mode="frame", template=self.template)
        self.check_every_front_end("3")


    def test_window_refuses_the_claimed_device(self):
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        NEIGHBOUR.set(mode="fragments", template=self.template)
        with Window(os.path.join(BIN, "device-setup"), TMP) as window:
            choice = window.device_choice()
            self.assertTrue(choice, "the window did not scan")
            selected, labels = choice
            self.assertEqual(labels, [DEVICE])
            found = window.xdotool("search", "--sync", "--onlyvisible", "--name",
                                   "^Device Setup").split()[0]
            self.mark_logs()
            # Query Device
            window.xdotool("mousemove", "--window", found, "312", "62", "click", "1")
            alerts = window.wait_for("alert")
        self.assertTrue(alerts, "no alert")
        self.assertIn("answered on more than one interface", alerts[-1])
        self.assertIn("hB", alerts[-1])
        self.assertIn(self.device.card, alerts[-1])
        real, neighbour = self.received()
        for line in neighbour + real:
            self.assertNotIn("supw=", line)


class SlowDevice(Lab, unittest.TestCase):
    """The neighbour answers at once, the device after 700 ms or 2 s."""

    def run_with_delay(self, n, delay):
        type(self).device = start_device(n, delay)
        try:
            NEIGHBOUR.set(mode="forged")
            self.check_every_front_end("3")
        finally:
            stop_device(self.device)

    def test_device_after_700_ms(self):
        self.run_with_delay(3, 700)

    def test_device_after_2_s(self):
        self.run_with_delay(4, 2000)


def main():
    global BIN
    if os.geteuid() != 0:
        print("replay_test.py: needs root (namespaces, the wire path)")
        sys.exit(77)
    enter_private_namespace("QD_REPLAY_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
