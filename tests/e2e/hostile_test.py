#!/usr/bin/env python3
"""device-setup on a host with two cards, one of them on a hostile network.

    hostile_test.py BIN_DIR [unittest arguments]

Card a0 leads to the device's network, card b0 to a network where a
neighbour claims the device's MAC address: it answers every datagram in
that MAC's name at once, while the real device takes 50 ms.  Whatever the
tool does, the password must never reach b0; where the MAC is claimed on
both cards the tool must say so instead of picking a card, and the device
must still be reachable once the user names its card.  Everything runs in
network namespaces the script makes itself.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (Net, Window, enter_private_namespace, json_lines, params,
                    window_unavailable)

BIN = None
TMP = None
DEVICE = "02:00:00:42:01:02"     # on a0, claimed on b0 as well
OTHER = "02:00:00:45:01:01"      # on a0 alone
PASSWORD = "tovu"     # device-sim's default super user password (login "super")
REAL = None
HOSTILE = None


def setUpModule():
    global TMP, REAL, HOSTILE
    TMP = tempfile.mkdtemp(prefix="qd-hostile-")
    REAL = Net(1, ["mac=%s,delay=50" % DEVICE, "mac=%s" % OTHER], TMP, BIN, card="a0")
    # The neighbour knows no password, but that only shows after it has
    # been sent one.
    HOSTILE = Net(2, ["mac=%s,supw=whatever" % DEVICE], TMP, BIN, card="b0")


def tearDownModule():
    REAL.stop()
    HOSTILE.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def tool(*args, stdin=None, timeout=60):
    return subprocess.run([os.path.join(BIN, "device-setup")] + list(args),
                          input=stdin, capture_output=True, text=True,
                          timeout=timeout)


class Hostile(unittest.TestCase):
    def setUp(self):
        self.marks = (REAL.mark(), HOSTILE.mark())

    def received(self):
        # The simulators log in their own time: let them catch up.
        time.sleep(0.3)
        return REAL.received_since(self.marks[0]), HOSTILE.received_since(self.marks[1])

    def assertNoCredentials(self, lines):
        for line in lines:
            self.assertNotIn("supw=", line)
            self.assertNotIn("su=", line)

    def assertConflictText(self, text):
        self.assertIn("The MAC address %s answered on more than one interface" % DEVICE,
                      text)
        self.assertIn("a0", text)
        self.assertIn("b0", text)

    def test_single_request_names_both_cards_and_sends_no_credentials(self):
        setup = ["--login", "super", "--pw", PASSWORD, "--ip", "10.20.1.77"]
        cases = [
            # args, exit status, JSON
            (["--mac", DEVICE, "--login", "super", "--pw", PASSWORD, "--json"], 2, True),
            (["--mac", DEVICE, "--json"] + setup, 2, True),
            (["--mac", DEVICE, "--verify"] + setup, 2, False),
            # the nine options alone: status 0 as ever, the text on stderr
            (["--mac", DEVICE] + setup, 0, False),
        ]
        for args, status, as_json in cases:
            with self.subTest(args=args):
                self.setUp()
                r = tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if as_json:
                    o = json_lines(r.stdout)[0]
                    self.assertEqual(o["error"], "interface_conflict")
                    self.assertFalse(o["ok"])
                    self.assertEqual(sorted(o["interfaces"]), ["a0", "b0"])
                    self.assertConflictText(o["message"])
                else:
                    self.assertEqual(r.stdout, "")
                    self.assertConflictText(r.stderr)
                real, hostile = self.received()
                self.assertTrue(hostile, "the neighbour saw the discovery")
                self.assertNoCredentials(hostile)
                self.assertNoCredentials(real)

    def test_named_card_reaches_the_device(self):
        r = tool("--mac", DEVICE, "--login", "super", "--pw", PASSWORD,
                 "--ip", "10.20.1.78", "--interface", "a0", "--verify", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        o = json_lines(r.stdout)[0]
        self.assertEqual((o["interface"], o["config"]["ip"]), ("a0", "10.20.1.78"))
        real, hostile = self.received()
        self.assertEqual(hostile, [])
        self.assertTrue(any(params(l).get("supw") == PASSWORD for l in real))

    def test_batch_and_dry_run(self):
        rows = os.path.join(TMP, "rows.csv")
        with open(rows, "w") as f:
            f.write("mac,login,pw,ip\n%s,super,%s,10.20.1.79\n%s,super,%s,10.20.1.80\n"
                    % (DEVICE, PASSWORD, OTHER, PASSWORD))
        os.chmod(rows, 0o600)
        for extra in ([], ["--dry-run"]):
            with self.subTest(extra=extra):
                self.setUp()
                r = tool("--batch", rows, "--json", "--timeout", "2", *extra)
                self.assertEqual(r.returncode, 10, r.stderr)
                got = {o["target"]: o for o in json_lines(r.stdout) if "target" in o}
                claimed = got[DEVICE]
                self.assertEqual(claimed["error"], "interface_conflict")
                self.assertEqual(sorted(claimed["interfaces"]), ["a0", "b0"])
                self.assertConflictText(claimed["message"])
                # The other device is only on a0: it goes ahead.
                self.assertTrue(got[OTHER]["ok"], got[OTHER])
                self.assertEqual(got[OTHER]["interface"], "a0")
                real, hostile = self.received()
                self.assertNoCredentials(hostile)
                self.assertFalse(any(DEVICE in l and "supw=" in l for l in real))
        # With its card named the row goes through.
        self.setUp()
        r = tool("--batch", rows, "--json", "--interface", "a0")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        real, hostile = self.received()
        self.assertEqual(hostile, [])

    def test_batch_fails_a_claimed_row_as_soon_as_the_second_card_claims(self):
        # The neighbour and the device answer within 50 ms; the claim wait
        # is 20 s.  A conflict cannot become one card again: the row ends
        # then, as a single request does, not when the claim wait ends.
        rows = os.path.join(TMP, "claimed.csv")
        with open(rows, "w") as f:
            f.write("mac,login,pw,ip\n%s,super,%s,10.20.1.82\n" % (DEVICE, PASSWORD))
        os.chmod(rows, 0o600)
        batch = subprocess.Popen([os.path.join(BIN, "device-setup"), "--batch", rows,
                                  "--json", "--timeout", "30", "--claim-wait", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        try:
            ready, _, _ = select.select([batch.stdout], [], [], 8)
            self.assertTrue(ready, "the claimed row waited for the claim wait")
            row = json.loads(batch.stdout.readline())
            self.assertEqual(row["error"], "interface_conflict")
            self.assertEqual(sorted(row["interfaces"]), ["a0", "b0"])
            self.assertEqual(batch.wait(timeout=10), 10)
        finally:
            if batch.poll() is None:
                batch.kill()
                batch.wait()
            batch.stdout.close()
        real, hostile = self.received()
        self.assertNoCredentials(hostile)
        self.assertNoCredentials(real)

    def test_scan_shows_the_conflict(self):
        r = tool("--scan", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = {o["mac"]: o for o in json_lines(r.stdout)}
        self.assertEqual(sorted(got), sorted([DEVICE, OTHER]))
        self.assertIs(got[DEVICE]["conflict"], True)
        self.assertIsNone(got[DEVICE]["interface"])
        self.assertNotIn("address", got[DEVICE])
        self.assertEqual(sorted(got[DEVICE]["interfaces"]), ["a0", "b0"])
        self.assertNotIn("conflict", got[OTHER])
        self.assertEqual(got[OTHER]["interface"], "a0")
        self.assertConflictText(r.stderr)

        r = tool("--scan")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {line.split("\t")[0]: line.split("\t") for line in r.stdout.splitlines()}
        self.assertEqual(sorted(rows[DEVICE][1].split(",")), ["a0", "b0"])
        self.assertEqual(rows[DEVICE][2], "-")
        self.assertEqual(rows[OTHER][1:3], ["a0", "10.20.1.2"])
        self.assertConflictText(r.stderr)

    def test_window_refuses_the_claimed_device(self):
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        with Window(os.path.join(BIN, "device-setup"), TMP) as window:
            choice = window.device_choice()
            self.assertTrue(choice, "the window did not scan")
            selected, labels = choice
            self.assertEqual(sorted(labels), sorted([DEVICE, OTHER]))
            found = window.xdotool("search", "--sync", "--onlyvisible", "--name",
                                   "^Device Setup").split()[0]
            self.setUp()
            if labels[int(selected)] != DEVICE:
                # The choice's entries drop down below it: step with the
                # keyboard instead of guessing their places.
                window.xdotool("mousemove", "--window", found, "300", "25", "click", "1")
                time.sleep(0.3)
                window.xdotool("key", "Down", "Return")
                time.sleep(0.3)
            # Query Device
            window.xdotool("mousemove", "--window", found, "312", "62", "click", "1")
            alerts = window.wait_for("alert")
        self.assertTrue(alerts, "no alert")
        self.assertConflictText(alerts[-1])
        real, hostile = self.received()
        self.assertNoCredentials(hostile)


class GroupAddresses(unittest.TestCase):
    def test_group_macs_are_refused_before_anything_is_sent(self):
        marks = (REAL.mark(), HOSTILE.mark())
        for mac in ["ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "33:33:00:00:00:01"]:
            with self.subTest(mac=mac):
                r = tool("--mac", mac, "--login", "super", "--pw", PASSWORD,
                         "--ip", "10.20.1.81", "--json")
                self.assertEqual(r.returncode, 2, r.stderr)
                o = json_lines(r.stdout)[0]
                self.assertEqual(o["error"], "usage")
                self.assertIn("group address", o["message"])
                # The nine options alone: status 0, one line on stderr.
                r = tool("--mac", mac, "--login", "super", "--pw", PASSWORD,
                         "--ip", "10.20.1.81")
                self.assertEqual((r.returncode, r.stdout), (0, ""))
                self.assertIn("group address", r.stderr)
                rows = os.path.join(TMP, "group.csv")
                with open(rows, "w") as f:
                    f.write("mac,login,pw,ip\n%s,super,%s,10.20.1.81\n" % (mac, PASSWORD))
                os.chmod(rows, 0o600)
                r = tool("--batch", rows, "--json")
                self.assertEqual(r.returncode, 10, r.stderr)
                o = json_lines(r.stdout)[0]
                self.assertEqual(o["error"], "usage")
                self.assertIn("group address", o["message"])
        time.sleep(0.3)
        self.assertEqual(REAL.received_since(marks[0]), [])
        self.assertEqual(HOSTILE.received_since(marks[1]), [])


def main():
    global BIN
    enter_private_namespace("QD_HOSTILE_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
