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
import errno
import json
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


def socket_fds(pid):
    """The process's socket descriptors: {descriptor number: inode}."""
    sockets = {}
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets[fd] = int(target[8:-1])
    return sockets


def socket_inodes(pid):
    return set(socket_fds(pid).values())


def packet_inodes():
    """The inodes of the packet sockets of this namespace."""
    with open("/proc/net/packet") as f:
        lines = f.read().splitlines()[1:]
    return {int(l.split()[-1]) for l in lines}


# Runs as the tool's own user: starts the tool (argv), says its pid, gives
# up every capability of its own, then, told the descriptors, takes each
# out of the tool with pidfd_getfd and tries to attach with ptrace.
# Prints the errno of each (0: it worked).  Being the tool's parent, it
# passes a Yama ptrace_scope of 1 as an attacker's shell would.
PROBE = r"""
import ctypes, json, os, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
tool = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
libc.prctl(47, 4, 0, 0, 0)                        # ambient: clear all
header = (ctypes.c_uint32 * 2)(0x20080522, 0)
libc.capset(header, (ctypes.c_uint32 * 6)())      # none left
print(tool.pid, flush=True)
fds = sys.stdin.readline().split()
pidfd = libc.syscall(434, tool.pid, 0)            # pidfd_open
got = []
for fd in fds:
    r = libc.syscall(438, pidfd, int(fd), 0)      # pidfd_getfd
    got.append(0 if r >= 0 else ctypes.get_errno())
    if r >= 0:
        os.close(r)
r = libc.ptrace(16, tool.pid, None, None)         # PTRACE_ATTACH
attach = 0 if r == 0 else ctypes.get_errno()
if r == 0:
    os.waitpid(tool.pid, 0x40000000)              # __WALL
    libc.ptrace(17, tool.pid, None, None)         # PTRACE_DETACH
print(json.dumps({"pidfd": pidfd >= 0, "getfd": got, "attach": attach,
                  "status": tool.wait()}), flush=True)
"""


def packet_fds(pid):
    """The descriptor numbers of the process's packet sockets."""
    packets = packet_inodes()
    return [fd for fd, inode in socket_fds(pid).items() if inode in packets]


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

    def plain_copy(self):
        """A copy of the program where the test's ordinary user can start
        it: a clone in root's 0700 home is out of its reach (setpriv still
        starts a program there; a process of that user cannot)."""
        copy = os.path.join(self.tmp, "device-setup-plain")
        shutil.copy2(os.path.join(BIN, "device-setup"), copy)
        os.chmod(copy, 0o755)
        return copy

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

    def test_same_user_cannot_take_the_sockets(self):
        # Once the capability is gone, a process of the tool's own user
        # must still not reach into it: not take its packet sockets out
        # (pidfd_getfd), not attach with ptrace.  The probe, a process of
        # that user, starts the program itself: from the test's folder.
        program = self.plain_copy()
        copy = self.file_capability_copy()
        cases = [
            ("ambient", ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"], program),
            ("file capability", ["--inh-caps=-all"], copy),
        ]
        for name, caps, tool in cases:
            with self.subTest(case=name):
                if tool is None:
                    self.skipTest("setcap cannot mark a file here")
                probe = subprocess.Popen(
                    USER + caps + [sys.executable, "-c", PROBE, tool, "--scan"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
                try:
                    pid = int(probe.stdout.readline())
                    try:
                        self.listener.recvfrom(2048)
                    except socket.timeout:
                        self.fail("no scan request")
                    fds = packet_fds(pid)
                    self.assertTrue(fds, "no packet socket")
                    out, err = probe.communicate(" ".join(fds) + "\n", timeout=60)
                finally:
                    if probe.poll() is None:
                        probe.kill()
                        probe.wait()
                self.assertEqual(probe.returncode, 0, err)
                got = json.loads(out)
                self.assertTrue(got["pidfd"])
                self.assertEqual(got["getfd"], [errno.EPERM] * len(fds))
                self.assertEqual(got["attach"], errno.EPERM)
                self.assertEqual(got["status"], 3)     # an empty scan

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
