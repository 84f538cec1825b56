#!/usr/bin/env python3
"""What a run opens on the packet path is what its command line needs,
decided before the capability goes: a scan a ring per card and the
address check's ARP socket, a request to one device a packet socket per
card without a ring, and the ARP socket only when it sets something.
Each run still gets its answer.  As root, in a namespace of the test's
own with device-sim behind a veth pair; libsocketspy.so notes what the
run opened.

    tests/e2e/packet_need_test.py BIN_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from netlab import Net, enter_private_namespace

BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
MAC = "fe:00:00:48:00:01"
TMP = None


class PacketNeedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = Net(1, ["mac=" + MAC], TMP, BIN)

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    def opened(self, *args):
        """What the run opened (counted by kind), and its output."""
        spy = os.path.join(TMP, "spy")
        if os.path.exists(spy):
            os.unlink(spy)
        env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsocketspy.so"),
                   QD_SOCKET_SPY=spy)
        r = subprocess.run([os.path.join(BIN, "device-setup")] + list(args),
                           capture_output=True, text=True, env=env, timeout=60)
        lines = open(spy).read().splitlines() if os.path.exists(spy) else []
        return {k: lines.count(k) for k in ("socket raw", "socket arp", "ring")}, r

    def test_each_run_opens_what_it_needs(self):
        login = ["--mac", MAC, "--login", "super", "--pw", "tovu"]
        # One card a scan uses (the veth card; loopback is not one); the
        # scan's listening socket is one more raw socket.
        cases = [
            ("scan", ["--scan"], "fe:00:00:48:00:01",
             {"socket raw": 2, "socket arp": 1, "ring": 1}),
            ("query", login, "Gateway: ",
             {"socket raw": 1, "socket arp": 0, "ring": 0}),
            ("setup", login + ["--gateway", "10.20.1.254"],
             "Device configured successfully.",
             {"socket raw": 1, "socket arp": 1, "ring": 0}),
        ]
        for what, args, said, expected in cases:
            with self.subTest(what):
                opened, r = self.opened(*args)
                self.assertIn(said, r.stdout + r.stderr)
                self.assertEqual(opened, expected)


def main():
    global TMP
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("packet_need_test.py: needs root (namespaces, the packet path)")
        sys.exit(77)
    enter_private_namespace("QD_PACKET_NEED_NS")
    TMP = tempfile.mkdtemp(prefix="qd-packet-need-")
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False).result
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
