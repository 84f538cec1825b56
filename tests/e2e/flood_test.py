#!/usr/bin/env python3
"""A flood on the packet path while a query waits on a silent MAC.

    flood_test.py BIN_DIR [unittest arguments]

As root, so that the tool reads loopback's ring beside its socket, a
neighbour (burst_sender --flood) sends answers to port 25832 as fast as
it can while `device-setup --mac` waits for a device that never answers:
distinct answers, one answer over and over, and answers a byte apart
(the closest a sender without the duplicate check's secret can aim).
Whatever the flood's size, the tool's peak memory stays within
FLOOD_BOUND_KIB of the same query without a flood: an exchange keeps at
most 4,096 arrivals (keys of the duplicate check at 16 bytes in a table
at most half full, 128 KiB, and as many list entries, 128 KiB) and maps
a 1 MiB ring, which the flood fills where the quiet query leaves it
untouched; 1 MiB more is slack for the allocator.  Before the limit, a
flood of 976,000 answers took the tool from 3.6 MB to 60 MB.

A scan under a flood larger than what one scan keeps track of says so:
the loss is reported.  Needs root; the script makes its own network
namespace.
"""
import os
import tempfile
import subprocess
import sys
import time
import unittest

from netlab import enter_private_namespace

BIN = None
SILENT = "02:00:00:42:99:99"
RING_KIB = 1024
KEPT = 4096
FLOOD_BOUND_KIB = RING_KIB + 2 * KEPT * 2 * 16 // 1024 + 1024


def peak_of(args, flood=None, delay=0.5):
    """Runs device-setup with args, the flood (kind, count) sent once it
    waits; (exit code, stderr, peak resident KiB of the tool).  The peak
    comes from /usr/bin/time, a small process: a child forked from this
    interpreter would count the interpreter's pages until its exec."""
    with tempfile.TemporaryDirectory() as tmp:
        peak = os.path.join(tmp, "peak")
        tool = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak,
                                 os.path.join(BIN, "device-setup")] + args,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if flood:
            time.sleep(delay)
            subprocess.run([os.path.join(BIN, "burst_sender"), "--flood", flood[0],
                            str(flood[1])], check=True, timeout=120)
        _, err = tool.communicate(timeout=120)
        with open(peak) as f:
            kib = int(f.read().split()[-1])
    return tool.returncode, err.decode(errors="replace"), kib


def sanitized():
    """A sanitizer build: freed memory is held back (quarantine), so the
    peak says nothing of what the tool keeps."""
    with open(os.path.join(BIN, "device-setup"), "rb") as f:
        return b"libasan.so" in f.read()


class Flood(unittest.TestCase):
    QUERY = ["--mac", SILENT, "--json", "--timeout", "3"]

    @classmethod
    def setUpClass(cls):
        cls.quiet = peak_of(cls.QUERY)[2]

    def test_peak_memory_is_bounded_whatever_the_flood(self):
        if sanitized():
            self.skipTest("a sanitizer build holds freed memory back")
        for kind in ("distinct", "identical", "near"):
            for count in (20000, 400000):
                with self.subTest(kind=kind, count=count):
                    code, err, peak = peak_of(self.QUERY, (kind, count))
                    self.assertNotEqual(code, 0, err)   # nobody answered
                    print("%-9s %6d: peak %d KiB, quiet %d KiB" %
                          (kind, count, peak, self.quiet), file=sys.stderr)
                    self.assertLessEqual(peak, self.quiet + FLOOD_BOUND_KIB, err)

    def test_scan_under_a_flood_reports_the_loss(self):
        _, err, _ = peak_of(["--scan"], ("distinct", 600000))
        self.assertRegex(err, r"answers? (came in past what one scan keeps track of"
                              r"|were dropped by this host)", err)


def main():
    global BIN
    if os.geteuid() != 0:
        print("flood_test.py: needs root (the packet path, namespaces)")
        sys.exit(77)
    enter_private_namespace("QD_FLOOD_NS")
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
