#!/usr/bin/env python3
"""device-setup gives up CAP_NET_RAW as soon as its sockets are open.

    capability_test.py BIN_DIR [unittest arguments]

The tool is started with the capability in each way a user would give it
(as root; as an ordinary user with the capability ambient, as setpriv or
a service manager hand it on; as an ordinary user running a copy of the
program that carries it as a file capability, the README's setcap), and
caught while its scan waits for answers: by then the request has left,
so every socket is open.  Its packet socket must be open (the capability
was there and used) and the capability must be gone from every set, so
that nothing the process does afterwards (reading answers, a window
toolkit) runs with it.

The script makes its own network namespace (it re-runs itself under
`unshare --net`, loopback only); nothing leaves it.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

BIN = None
CAP_NET_RAW = 1 << 13
USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def capabilities(pid):
    """The Cap* lines of /proc/PID/status as numbers."""
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Cap"):
                name, value = line.split(":")
                sets[name] = int(value, 16)
    return sets


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def packet_inodes():
    """The inodes of the packet sockets of this namespace."""
    with open("/proc/net/packet") as f:
        lines = f.read().splitlines()[1:]
    return {int(l.split()[-1]) for l in lines}


class DropsTheCapability(unittest.TestCase):
    def setUp(self):
        # Stands in for the devices: it only hears the scan's request,
        # which tells that the tool's sockets are open, and answers nothing.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("", 25833))
        self.listener.settimeout(20)
        self.tmp = tempfile.mkdtemp(prefix="qd-cap-")
        os.chmod(self.tmp, 0o755)

    def tearDown(self):
        self.listener.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def file_capability_copy(self):
        """A copy of the program with cap_net_raw+ep, or None when the file
        system or the tools cannot give it one."""
        copy = os.path.join(self.tmp, "device-setup")
        shutil.copy2(os.path.join(BIN, "device-setup"), copy)
        os.chmod(copy, 0o755)
        if not shutil.which("setcap"):
            return None
        r = subprocess.run(["setcap", "cap_net_raw+ep", copy], capture_output=True)
        return copy if r.returncode == 0 else None

    def scan_caught_waiting(self, command):
        """Starts command (a --scan), waits for its request and returns the
        capability sets and socket inodes of the waiting process, then its
        exit status."""
        tool = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            try:
                data, _ = self.listener.recvfrom(2048)
            except socket.timeout:
                tool.kill()
                self.fail("no scan request: %s" % tool.communicate()[1])
            self.assertEqual(data[:4], b"QUMO")
            # The scan now waits 3 s for answers that do not come.
            sets = capabilities(tool.pid)
            sockets = socket_inodes(tool.pid)
            packets = packet_inodes()
        finally:
            _, err = tool.communicate(timeout=60)
        # Nothing answered: the status of an empty scan.
        self.assertEqual(tool.returncode, 3, err)
        return sets, sockets & packets

    def test_capability_is_gone_while_the_sockets_stay_open(self):
        program = os.path.join(BIN, "device-setup")
        copy = self.file_capability_copy()
        # (case, command, the sets that must be empty; root keeps its other
        # capabilities, only CAP_NET_RAW must be gone)
        cases = [
            ("root", [program, "--scan"], None),
            ("ambient", USER + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw",
                                program, "--scan"],
             ("CapInh", "CapPrm", "CapEff", "CapAmb")),
            ("file capability", USER + ["--inh-caps=-all", copy, "--scan"] if copy else None,
             ("CapInh", "CapPrm", "CapEff", "CapAmb")),
        ]
        for name, command, empty in cases:
            with self.subTest(case=name):
                if command is None:
                    self.skipTest("setcap cannot mark a file here")
                sets, packet_sockets = self.scan_caught_waiting(command)
                # The capability was there and used: the wire receive path
                # has its packet socket.
                self.assertTrue(packet_sockets, "no packet socket: %r" % sets)
                for name_of_set in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                    self.assertEqual(sets[name_of_set] & CAP_NET_RAW, 0,
                                     "%s: %x" % (name_of_set, sets[name_of_set]))
                if empty:
                    self.assertEqual({s: sets[s] for s in empty},
                                     {s: 0 for s in empty})
                else:
                    # root keeps what it had besides CAP_NET_RAW
                    self.assertNotEqual(sets["CapEff"], 0)

    def test_without_the_capability_there_is_no_packet_socket(self):
        # The counterpart of the cases above: what the packet socket check
        # would see had the capability never been there.
        sets, packet_sockets = self.scan_caught_waiting(
            USER + ["--inh-caps=-all", os.path.join(BIN, "device-setup"), "--scan"])
        self.assertEqual(packet_sockets, set())
        self.assertEqual(sets["CapEff"], 0)


def main():
    global BIN
    if os.geteuid() != 0:
        print("capability_test.py: needs root (namespaces, setpriv)")
        sys.exit(77)
    if os.environ.get("QD_CAP_NS") != str(os.getpid()):
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c",
                              'QD_CAP_NS=$$ exec "$@"', "sh",
                              sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
