#!/usr/bin/env python3
"""--diagnose when another process holds port 25832.

    diagnose_test.py BIN_DIR [unittest arguments]

The report quotes text that others chose: the holder's command name and
the cards' names.  Here both are made of terminal controls and a byte that
is no UTF-8; none of it may reach the terminal raw.  And the report runs
after a failed start, reading other processes' files: by then the
capability must be gone (libcapspy.so copies the process's capability
sets at its first opendir()).  Needs root (namespaces, setpriv); the
script makes its own network namespace.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import die_with_parent, enter_private_namespace

BIN = None
CAP_NET_RAW = 1 << 13
USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
COMMAND = b"\x1b]0;pwned\x07\xff\x1b[2J"       # 14 bytes: fits a comm
CARD = b"\x1b[31mE\xff\x07x"
HOLDER = None

# Takes the port under the command name in argv[1] (hex) and waits.
HOLD = r"""
import ctypes, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", 25832))
ctypes.CDLL(None).prctl(15, ctypes.c_char_p(bytes.fromhex(sys.argv[1])), 0, 0, 0)
print("ready", flush=True)
time.sleep(1000)
"""


def setUpModule():
    global HOLDER
    subprocess.run(["ip", "link", "add", "name", CARD, "type", "veth", "peer",
                    "name", "peer0"], check=True)
    subprocess.run(["ip", "link", "set", CARD, "up"], check=True)
    HOLDER = subprocess.Popen([sys.executable, "-c", HOLD, COMMAND.hex()],
                              stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    HOLDER.stdout.readline()


def tearDownModule():
    HOLDER.kill()
    HOLDER.wait()


def diagnose(prefix=(), env=None, *extra):
    return subprocess.run(list(prefix) + [os.path.join(BIN, "device-setup"), "--diagnose"]
                          + list(extra), capture_output=True, env=env, timeout=60)


class OutsideText(unittest.TestCase):
    def test_names_of_others_are_escaped(self):
        # With the packet path (root) the run goes on without the port.
        r = diagnose()
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        # Seen, but escaped: no control and no broken UTF-8 of theirs.
        self.assertIn(b"\\x1b]0;pwned\\x07\\xff\\x1b[2J", out)
        self.assertIn(b"\\x1b[31mE\\xff\\x07x", out)
        for byte in (b"\x1b", b"\x07", b"\xff"):
            self.assertNotIn(byte, out)
        # With the packet path (root) this run goes on without the port.
        self.assertIn(b" (user root, PID %d); this run goes on without it" % HOLDER.pid, out)


class CapabilityBeforeDiagnose(unittest.TestCase):
    def capabilities(self, prefix):
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o777)
            spy = os.path.join(tmp, "caps")
            # The library the ordinary user's loader preloads, from a
            # folder it can read (not a clone in root's 0700 home).
            library = os.path.join(tmp, "libcapspy.so")
            shutil.copy2(os.path.join(BIN, "libcapspy.so"), library)
            os.chmod(library, 0o755)
            # A sanitizer build wants its runtime first: the spy comes
            # before it here, which it allows when told.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env = dict(os.environ, LD_PRELOAD=library,
                       QD_CAP_SPY=spy,
                       ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
            r = diagnose(prefix, env)
            # With CAP_NET_RAW the run goes on without the taken port.
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(spy) as f:
                return {l.split(":")[0]: int(l.split(":")[1], 16) for l in f}

    def test_capability_is_gone_while_it_reads_others_files(self):
        cases = [
            ("root", []),
            ("ambient", USER + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"]),
        ]
        for name, prefix in cases:
            with self.subTest(case=name):
                sets = self.capabilities(prefix)
                for s in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                    self.assertEqual(sets[s] & CAP_NET_RAW, 0, "%s: %x" % (s, sets[s]))
                if prefix:
                    self.assertEqual(sets["CapPrm"], 0)


def main():
    global BIN
    if os.geteuid() != 0:
        print("diagnose_test.py: needs root (namespaces, setpriv)")
        sys.exit(77)
    enter_private_namespace("QD_DIAGNOSE_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
