#!/usr/bin/env python3
"""Several runs of device-setup side by side on one host, and the advice a
packaged copy gives.

    side_by_side_test.py SOURCE_DIR BIN_DIR [unittest arguments]

A shared machine as the README describes it: an administrator runs
device-setup-wire enable --group G on the program, and an ordinary user
of that group opens the window, then a second one, and while both stay
open runs at the same moment a query, a setup, a batch and --diagnose.
Each run gets its own answers; both windows list the devices.  The same
again as root.  After device-setup-wire disable the port is needed
again: the run that finds it taken names its holder, and --port-wait
goes on once the holder lets go.  A run that has the packet path does
not wait for the port at all, and a run that waits holds no capability
while it does.

A copy under /usr/ stands for the packaged program: on a host that hides
its device, its advice is device-setup-wire enable (asked of an
administrator by an ordinary user), never a setcap that the next upgrade
would undo.

The script re-runs itself under `unshare --net --mount`: its network
namespaces and its mounts are its own.  The group lives in a copy of
/etc/group mounted over it, the packaged copy in a tmpfs mounted on
/usr/local/src; both go with the namespace, whatever way the test ends,
and the machine's own files are never written.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from netlab import (HostNamespace, Net, Window, hold_port, json_lines,
                    window_unavailable)

SOURCE = None
BIN = None
TMP = None
GID = None
GROUP = None
NETS = []
PASSWORD = "tovu"       # device-sim's default super user password (login "super")
MACS = ["02:00:00:44:01:01", "02:00:00:44:02:01"]
PACKAGED = "/usr/local/src/qd-package/device-setup"
CAP_NET_RAW = 1 << 13


def user(groups=True):
    """What runs a command as nobody, in the wire group or in none."""
    return ["setpriv", "--reuid=nobody", "--regid=nogroup",
            "--groups=%d" % GID if groups else "--clear-groups", "--inh-caps=-all"]


def wire_switch(*args):
    env = dict(os.environ, DEVICE_SETUP_PROGRAM=os.path.join(TMP, "wired", "device-setup"),
               DEVICE_SETUP_STATE_DIR=os.path.join(TMP, "state"),
               DPKG_ADMINDIR=os.path.join(TMP, "dpkg"))
    return subprocess.run([os.path.join(SOURCE, "data", "device-setup-wire")] + list(args),
                          capture_output=True, text=True, env=env, timeout=30)


def query(mac):
    return ["--mac", mac, "--login", "super", "--pw", PASSWORD]


def setups(net):
    """The setup requests device-sim on net received, as log lines."""
    return [l for l in net.lines() if " code=1 " in l]


def setUpModule():
    global TMP, GID, GROUP
    TMP = tempfile.mkdtemp(prefix="qd-side-")
    os.chmod(TMP, 0o755)
    # The group, in this mount namespace alone.
    with open("/etc/group") as f:
        groups = f.read()
    used = {int(l.split(":")[2]) for l in groups.splitlines() if l.count(":") >= 3}
    GID = next(g for g in range(61000, 62000) if g not in used)
    GROUP = "qdwire%d" % os.getpid()
    copy = os.path.join(TMP, "group")
    with open(copy, "w") as f:
        f.write(groups.rstrip("\n") + "\n%s:x:%d:nobody\n" % (GROUP, GID))
    os.chmod(copy, 0o644)
    subprocess.run(["mount", "--bind", copy, "/etc/group"], check=True)
    # The traces of the windows an ordinary user opens.
    os.makedirs(os.path.join(TMP, "traces"))
    os.chmod(os.path.join(TMP, "traces"), 0o777)
    os.makedirs(os.path.join(TMP, "wired"))
    os.chmod(os.path.join(TMP, "wired"), 0o755)
    # The window's module is looked for beside the program.
    for name in ("device-setup", "device-setup-gui.so"):
        if os.path.exists(os.path.join(BIN, name)):
            shutil.copy2(os.path.join(BIN, name), os.path.join(TMP, "wired"))
    os.makedirs(os.path.join(TMP, "dpkg"))
    open(os.path.join(TMP, "dpkg", "statoverride"), "w").close()
    for n, mac in enumerate(MACS, 1):
        NETS.append(Net(n, ["mac=%s,ip=10.20.%d.2" % (mac, n)], TMP, BIN))


def tearDownModule():
    for net in NETS:
        net.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class SideBySide(unittest.TestCase):
    """Two windows open; a query, a setup, a batch and --diagnose at once."""

    def setUp(self):
        reason = window_unavailable(BIN) or (
            None if shutil.which("setcap") and shutil.which("dpkg-statoverride")
            else "no setcap or dpkg-statoverride")
        if reason:
            self.skipTest(reason)
        self.program = os.path.join(TMP, "wired", "device-setup")

    def side_by_side(self, prefix, gateway):
        """Both windows, then every run at the same moment, by prefix."""
        traces = os.path.join(TMP, "traces")
        rows = "".join(json.dumps({"mac": MACS[0], "login": "super", "pw": PASSWORD,
                                   "gateway": "10.20.1.%d" % gateway}) + "\n")
        runs = {"query": (query(MACS[0]), None),
                "setup": (query(MACS[1]) + ["--gateway", "10.20.2.%d" % gateway, "--json"],
                          None),
                "batch": (["--batch", "-", "--json"], rows),
                "diagnose": (["--diagnose", "--json"], None),
                "diagnose text": (["--diagnose"], None),
                # With the packet path the port is not needed: no wait.
                "scan with --port-wait": (["--scan", "--json", "--port-wait", "20"], None)}
        with Window(self.program, traces, prefix=prefix) as first:
            self.assertTrue(first.device_choice(), "the first window did not scan")
            with Window(self.program, traces, prefix=prefix, beside=first) as second:
                choices = second.device_choice()
                self.assertTrue(choices, "the second window did not scan")
                started = {name: subprocess.Popen(
                               prefix + [self.program] + args, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                           for name, (args, _) in runs.items()}
                done = {name: (p,) + p.communicate(runs[name][1], timeout=90)
                        for name, p in started.items()}
                for window in (first, second):
                    self.assertIsNone(window.app.poll(), "a window ended")
                    self.assertEqual(sorted(window.device_choice()[1]), MACS)
        for name, (p, out, err) in done.items():
            with self.subTest(run=name):
                self.check(name, p.returncode, out, err, gateway)

    def check(self, name, status, out, err, gateway):
        said = out + err
        if name == "query":
            self.assertEqual(err, "")
            self.assertIn("IP address: 10.20.1.2\n", out)
            return
        self.assertEqual(status, 0, said)
        if name == "setup":
            self.assertTrue(json.loads(out)["ok"], said)
            self.assertIn("gw=10.20.2.%d" % gateway, setups(NETS[1])[-1])
        elif name == "batch":
            row = json_lines(out)[0]
            self.assertEqual((row["mac"], row["result"]), (MACS[0], "set"), said)
            self.assertIn("gw=10.20.1.%d" % gateway, setups(NETS[0])[-1])
        elif name == "diagnose":
            report = json_lines(out)[0]
            self.assertEqual(report["scan"]["found"], 2, said)
            self.assertTrue(report["wire"]["receive"], said)
            self.assertTrue(report["port"]["without_port"], said)
        elif name == "diagnose text":
            self.assertIn("[ok] scan: 2 devices answered", out)
            self.assertIn("this run goes on without it", out)
        else:
            self.assertEqual(sorted(o["mac"] for o in json_lines(out)), MACS, said)
            self.assertNotIn("waiting", err)

    def test_a_group_member_with_the_wire_switch(self):
        r = wire_switch("enable", "--group", GROUP)
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            self.side_by_side(user(), 150)
        finally:
            wire_switch("disable")

    def test_root(self):
        self.side_by_side([], 160)


class WithoutTheCapability(unittest.TestCase):
    """After device-setup-wire disable an ordinary user's run needs the
    port: a taken one is named and can be waited for."""

    @classmethod
    def setUpClass(cls):
        cls.program = os.path.join(TMP, "wired", "device-setup")
        cls.reason = window_unavailable(BIN) or (
            None if shutil.which("setcap") and shutil.which("dpkg-statoverride")
            else "no setcap or dpkg-statoverride")
        if not cls.reason:
            r = wire_switch("disable")
            assert r.returncode == 0, r.stderr

    def setUp(self):
        if self.reason:
            self.skipTest(self.reason)

    def test_the_holder_is_named(self):
        said = "  Let it end, or wait for the port with --port-wait SECONDS."
        traces = os.path.join(TMP, "traces")
        for holder, text in [
                (user(), "taken by device-setup (user nobody, PID %d): another run"
                         " (a command or the window)."),
                ([], "taken by a process of another user (root).")]:
            with self.subTest(holder=holder[:2]):
                with Window(self.program, traces, prefix=holder) as window:
                    self.assertTrue(window.device_choice(), "the window did not scan")
                    r = subprocess.run(user() + [self.program, "--scan"],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    line = r.stderr.splitlines()[-1]
                    expected = "UDP port 25832 is " + (
                        text % window.app.pid if "%d" in text else text) + said
                    self.assertEqual(line, expected)

    def test_port_wait_goes_on_when_the_window_closes(self):
        traces = os.path.join(TMP, "traces")
        with Window(self.program, traces, prefix=user()) as window:
            self.assertTrue(window.device_choice(), "the window did not scan")
            scan = subprocess.Popen(user() + [self.program, "--scan", "--json",
                                              "--port-wait", "30"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            self.addCleanup(scan.wait)
            self.addCleanup(scan.kill)
            first = scan.stderr.readline()
            self.assertIn("UDP port 25832 is taken by device-setup (user nobody, PID %d)"
                          % window.app.pid, first)
            self.assertIn("waiting up to 30 s for it.", first)
            self.assertIsNone(scan.poll(), "the scan did not wait")
            # Two processes of this user could now hold it, and neither
            # shows its descriptors: the line does not guess.
            r = subprocess.run(user() + [self.program, "--scan"], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.stderr.splitlines()[-1],
                             "UDP port 25832 is taken by a process of this user (nobody)."
                             "  Let it end, or wait for the port with --port-wait SECONDS.")
        # The window is closed: the scan gets the port and lists both.
        out, err = scan.communicate(timeout=60)
        self.assertEqual(scan.returncode, 0, err)
        self.assertEqual(sorted(o["mac"] for o in json_lines(out)), MACS)


class AnotherUsersPort(unittest.TestCase):
    """Port 25832 held by a socket of another user: every answer that
    reaches the port is copied to it, so a run with the packet path does
    not go on without the port (it fails as without the capability and
    names the holder); a holder of the run's own user is no one else (nor
    is root, who reads every frame anyway), and the run goes on beside
    it."""

    def hold(self, prefix):
        # A holder that prints what it receives, one line a datagram.
        holder = subprocess.Popen(
            prefix + ["python3", "-c",
                      "import socket,sys\n"
                      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                      "s.bind(('0.0.0.0',25832))\nprint('bound',flush=True)\n"
                      "while True:\n"
                      "    d=s.recv(2048)\n"
                      "    print('got',d[:4].decode('latin-1'),flush=True)\n"],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "bound\n")
        return holder

    def stop(self, holder):
        holder.kill()
        out = holder.stdout.read()
        holder.wait()
        holder.stdout.close()
        return out

    def test_another_users_holder_gets_nothing(self):
        holder = self.hold(user(groups=False))
        try:
            r = subprocess.run([os.path.join(BIN, "device-setup"), "--json"] +
                               query(MACS[0]), capture_output=True, text=True, timeout=60)
        finally:
            got = self.stop(holder)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("another user's: it would receive a copy of every answer to"
                      " this run, so this run does not go on without the port.",
                      r.stderr.splitlines()[-1])
        self.assertEqual(json_lines(r.stdout)[0]["error"], "internal")
        self.assertEqual(got, "")

    def test_a_holder_of_the_same_user_is_gone_round(self):
        holder = self.hold([])
        try:
            r = subprocess.run([os.path.join(BIN, "device-setup")] + query(MACS[0]),
                               capture_output=True, text=True, timeout=60)
        finally:
            got = self.stop(holder)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("IP address: 10.20.1.2\n", r.stdout)
        # its own answers reach the holder too: the same user's
        self.assertIn("got QUMO", got)


class WaitWithoutCapability(unittest.TestCase):
    """A run with the capability on a host where it cannot go on without
    the port (no card but loopback): it waits on the ordinary path, and
    holds no CAP_NET_RAW while it waits."""

    def test_the_capability_is_gone_while_waiting(self):
        if not shutil.which("setcap"):
            self.skipTest("no setcap")
        copy = os.path.join(TMP, "waiting", "device-setup")
        os.makedirs(os.path.dirname(copy))
        os.chmod(os.path.dirname(copy), 0o755)
        shutil.copy2(os.path.join(BIN, "device-setup"), copy)
        if subprocess.run(["setcap", "cap_net_raw+ep", copy]).returncode:
            self.skipTest("setcap cannot mark a file here")
        lab = HostNamespace()
        self.addCleanup(lab.stop)
        holder = hold_port(lab.prefix())
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        for name, prefix in [("ordinary user", user(groups=False)), ("root", [])]:
            with self.subTest(case=name):
                tool = subprocess.Popen(lab.prefix() + prefix +
                                        [copy, "--scan", "--port-wait", "2"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                # (A start-up log line may come first.)
                line = ""
                while "waiting" not in line and tool.poll() is None:
                    line = tool.stderr.readline()
                with open("/proc/%d/status" % tool.pid) as f:
                    sets = {l.split(":")[0]: int(l.split(":")[1], 16)
                            for l in f if l.startswith("Cap")}
                tool.communicate(timeout=30)
                self.assertIn("waiting up to 2 s for it.", line)
                self.assertEqual(tool.returncode, 1)
                for held in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
                    self.assertEqual(sets[held] & CAP_NET_RAW, 0, "%s: %x" % (held, sets[held]))


class PackagedAdvice(unittest.TestCase):
    """A copy under /usr/ on a host whose reverse-path filter drops the
    device's answer (it answers by broadcast from a foreign subnet)."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "qd-package",
                        "/usr/local/src"], check=True)
        os.makedirs(os.path.dirname(PACKAGED), mode=0o755)
        shutil.copy2(os.path.join(BIN, "device-setup"), PACKAGED)
        os.chmod(PACKAGED, 0o755)
        cls.ns = HostNamespace()
        cls.net = Net(3, ["mac=02:00:00:44:03:01,ip=10.30.3.9"], TMP, BIN, host=cls.ns,
                      extra=["--reply-bcast"], host_address="10.30.3.1/24",
                      device_address="10.99.3.5/24", default_route=True)
        for conf in ("all", "h3"):
            cls.ns.run("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter" % conf)

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        cls.ns.stop()
        subprocess.run(["umount", "/usr/local/src"], check=True)

    def test_the_fix_is_the_wire_switch(self):
        # (who runs it, what runs it, how the fix is put)
        for who, prefix, fix in [
                ("ordinary user", user(groups=False),
                 "ask an administrator to run device-setup-wire enable"),
                ("root without CAP_NET_RAW", ["setpriv", "--bounding-set=-net_raw"],
                 "run device-setup-wire enable")]:
            with self.subTest(who=who):
                run = lambda *args: subprocess.run(
                    self.ns.prefix() + prefix + [PACKAGED] + list(args),
                    capture_output=True, text=True, timeout=60)
                r = run("--scan")
                self.assertEqual(r.returncode, 3, r.stderr)
                dropped = r.stderr.splitlines()[0]
                self.assertTrue(dropped.startswith(
                    "1 answer was dropped by this host (an estimate from this"
                    " namespace's counters): 1 by the reverse-path filter"), dropped)
                self.assertIn(fix, dropped)
                text = run("--diagnose").stdout
                self.assertIn("receives on the wire: no (neither root nor CAP_NET_RAW):"
                              " answers the host drops stay unseen. Fix: " + fix, text)
                self.assertIn("Fix for all of them: " + fix, text)
                self.assertEqual(json_lines(run("--diagnose", "--json").stdout)[0]
                                 ["wire"]["fix"], "device-setup-wire enable")
                for said in (r.stderr, text):
                    self.assertNotIn("setcap", said)


def main():
    global SOURCE, BIN
    if os.geteuid() != 0:
        print("side_by_side_test.py: needs root (namespaces, mounts, setpriv)")
        sys.exit(77)
    marker = "QD_SIDE_NS"
    if os.environ.get(marker) != str(os.getpid()):
        # exec keeps the pid, so the marker names the re-run itself.
        os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                              "--", "sh", "-c", marker + '=$$ exec "$@"', "sh",
                              sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SOURCE = os.path.abspath(sys.argv[1])
    BIN = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
