#!/usr/bin/env python3
"""The password reaches the device alone, not every station on its LAN.

    unicast_test.py BIN_DIR [unittest arguments]

One learning bridge (a namespace of its own, like a switch) with four
stations on it, each a namespace behind a veth pair:

    host     this script's namespace, card h0, 10.40.0.1/24: device-setup
    udp      device-sim on its UDP socket (the kernel's stack), 10.40.0.2
    wire     device-sim --wire (an embedded stack at layer 2), 10.40.0.3
    third    a bystander, 10.40.0.4, capturing every frame it receives

With the packet path (root) a query, a setup with --verify, a batch and a
setup from the window reach each device while no frame the bystander
receives holds the password.  As an ordinary user (no packet path), and
with --broadcast, the password is broadcast as before - the bystander's
capture shows it, which is also what proves the capture works.  A device
that is heard but drops unicast frames gets no broadcast in its place.

The script makes every namespace itself (it re-runs itself under
`unshare --net`); nothing leaves them.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (HostNamespace, Window, ansible_missing, die_with_parent,
                    enter_private_namespace, run_module, window_unavailable)

BIN = None
TMP = None
PASSWORD = "unicast-secret-7"
SECRET = b"supw=" + PASSWORD.encode()
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "--inh-caps=-all"]
SWITCH = None
STATIONS = {}

# Records every frame the card receives, one hex line each, until killed:
# a bystander's view of the LAN (its card as it is, not promiscuous).
CAPTURE = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((sys.argv[1], 0))
out = open(sys.argv[2], "w")
open(sys.argv[2] + ".ready", "w").close()
while True:
    frame, where = s.recvfrom(65536)
    if where[2] != socket.PACKET_OUTGOING:
        out.write(frame.hex() + "\n")
        out.flush()
"""


class Station:
    """A namespace on the bridge: card eth0 (h0 for the host, which is this
    script's own namespace) with address 10.40.0.<n>/24."""

    def __init__(self, n, name, own=False):
        self.name = name
        self.ns = None if own else HostNamespace()
        self.card = "h0" if own else "eth0"
        pid = os.getpid() if own else self.ns.holder.pid
        port = "p%d" % n
        SWITCH.run("ip link add %s type veth peer name %s netns %d" % (port, self.card, pid))
        SWITCH.run("ip link set %s master br0 up" % port)
        self.run("ip addr add 10.40.0.%d/24 dev %s && ip link set %s up"
                 % (n, self.card, self.card))
        self.proc = None
        self.log = os.path.join(TMP, name + ".log")

    def prefix(self):
        return self.ns.prefix() if self.ns else []

    def run(self, command):
        r = subprocess.run(self.prefix() + ["sh", "-c", command], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (command, r.stderr.decode()))
        return r

    def start(self, args, ready):
        self.proc = subprocess.Popen(self.prefix() + args, preexec_fn=die_with_parent,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(1000):
            if os.path.exists(ready):
                return
            time.sleep(0.01)
        raise RuntimeError("%s did not start" % self.name)

    def start_sim(self, mac, ip, extra=()):
        ready = os.path.join(TMP, self.name + ".ready")
        self.start([os.path.join(BIN, "device-sim"), "--log", self.log, "--ready", ready,
                    "--device", "mac=%s,ip=%s,supw=%s" % (mac, ip, PASSWORD)] + list(extra),
                   ready)

    def start_capture(self):
        script = os.path.join(TMP, "capture.py")
        with open(script, "w") as f:
            f.write(CAPTURE)
        self.start([sys.executable, script, self.card, self.log], self.log + ".ready")

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
        if self.ns:
            self.ns.stop()


UDP_MAC = "02:00:00:42:40:02"
WIRE_MAC = "02:00:00:42:40:03"
DEVICES = {"udp": UDP_MAC, "wire": WIRE_MAC}


def setUpModule():
    global TMP, SWITCH
    TMP = tempfile.mkdtemp(prefix="qd-unicast-")
    os.chmod(TMP, 0o755)        # the tool runs as nobody too
    SWITCH = HostNamespace()
    # A bridge that learns (the default) and forwards at once.
    SWITCH.run("ip link add br0 type bridge forward_delay 0 stp_state 0"
               " && ip link set br0 up")
    STATIONS["host"] = Station(1, "host", own=True)
    STATIONS["udp"] = Station(2, "udp")
    STATIONS["wire"] = Station(3, "wire")
    STATIONS["third"] = Station(4, "third")
    STATIONS["udp"].start_sim(UDP_MAC, "10.40.0.2")
    STATIONS["wire"].start_sim(WIRE_MAC, "10.40.0.3", ["--wire", "eth0", "--wire-src", "10.40.0.3"])
    STATIONS["third"].start_capture()


def tearDownModule():
    for station in STATIONS.values():
        station.stop()
    if SWITCH:
        SWITCH.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def tool(*args, user=False, stdin=None):
    prefix = UNPRIVILEGED if user else []
    return subprocess.run(prefix + [os.path.join(BIN, "device-setup")] + list(args),
                          capture_output=True, text=True, timeout=90, input=stdin)


def query_args(mac):
    return ["--mac", mac, "--login", "super", "--pw", PASSWORD]


class Lan(unittest.TestCase):
    def setUp(self):
        self.seen = len(STATIONS["third"].lines())
        self.received = {name: len(STATIONS[name].lines()) for name in DEVICES}

    def bystander_frames(self):
        time.sleep(0.3)         # the last frames reach the capture
        return [bytes.fromhex(l) for l in STATIONS["third"].lines()[self.seen:]]

    def assertPasswordOnlyToDevices(self):
        frames = self.bystander_frames()
        # The bystander did see the exchange's broadcasts (the discovery),
        # so the capture was listening.
        self.assertTrue(any(f[:6] == b"\xff" * 6 for f in frames), "capture saw nothing")
        leaked = [f for f in frames if SECRET in f]
        self.assertEqual(leaked, [], "the bystander received the password")

    def assertPasswordBroadcast(self):
        frames = self.bystander_frames()
        leaked = [f for f in frames if SECRET in f]
        self.assertTrue(leaked, "the password was expected as a broadcast")
        self.assertTrue(all(f[:6] == b"\xff" * 6 for f in leaked))

    def device_requests(self, name):
        return STATIONS[name].lines()[self.received[name]:]


class WithPacketPath(Lan):
    def test_query_goes_to_each_device_alone(self):
        for name, mac in DEVICES.items():
            with self.subTest(device=name):
                self.setUp()
                r = tool(*query_args(mac))
                self.assertEqual(r.stderr, "")
                self.assertIn("IP address: 10.40.0.%d\n" % (2 if name == "udp" else 3),
                              r.stdout)
                self.assertPasswordOnlyToDevices()
                self.assertTrue(any("supw=" in l for l in self.device_requests(name)))

    def test_setup_with_verify_goes_to_each_device_alone(self):
        for n, (name, mac) in enumerate(DEVICES.items()):
            with self.subTest(device=name):
                self.setUp()
                r = tool(*query_args(mac), "--gateway", "10.40.0.%d" % (100 + n),
                         "--verify", "--json")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(json.loads(r.stdout)["ok"], r.stdout)
                self.assertPasswordOnlyToDevices()
                # The setup and the verifying query both reached it.
                codes = [l for l in self.device_requests(name) if "supw=" in l]
                self.assertGreaterEqual(len(codes), 2, codes)

    def test_batch_goes_to_each_device_alone(self):
        rows = "".join(json.dumps({"mac": mac, "login": "super", "pw": PASSWORD,
                                   "gateway": "10.40.0.%d" % (110 + n)}) + "\n"
                       for n, mac in enumerate(DEVICES.values()))
        r = tool("--batch", "-", "--json", stdin=rows)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        results = [json.loads(l) for l in r.stdout.splitlines() if '"mac"' in l]
        self.assertEqual(sorted(o["mac"] for o in results if o.get("ok")),
                         sorted(DEVICES.values()), r.stdout)
        self.assertPasswordOnlyToDevices()

    def test_ansible_module_goes_to_the_device_alone(self):
        if ansible_missing():
            self.skipTest("Ansible is not installed")
        task = {"target": UDP_MAC, "login": "super", "password": PASSWORD,
                "gateway": "10.40.0.130"}
        result = run_module(task, TMP, BIN)
        self.assertFalse(result.get("failed"), result)
        self.assertTrue(result["changed"], result)
        self.assertPasswordOnlyToDevices()
        # broadcast: true restores the protocol's broadcast.
        self.setUp()
        result = run_module(dict(task, gateway="10.40.0.131", broadcast=True), TMP, BIN)
        self.assertFalse(result.get("failed"), result)
        self.assertPasswordBroadcast()

    def test_window_setup_goes_to_the_device_alone(self):
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        # From the start-up scan on: its broadcast shows the capture listened.
        with Window(os.path.join(BIN, "device-setup"), TMP) as window:
            choice = window.device_choice()
            self.assertTrue(choice, "the window did not scan")
            selected, labels = choice
            self.assertEqual(sorted(labels), sorted(DEVICES.values()))
            found = window.xdotool("search", "--sync", "--onlyvisible", "--name",
                                   "^Device Setup").split()[0]

            def fill(x, y, text):
                window.xdotool("mousemove", "--window", found, str(x), str(y), "click", "1")
                window.xdotool("key", "ctrl+a", "BackSpace")
                window.xdotool("type", "--delay", "5", "--", text)

            fill(312, 107, "super")             # login
            fill(312, 142, PASSWORD)            # password
            fill(312, 402, "10.40.0.120")       # gateway
            window.xdotool("mousemove", "--window", found, "312", "437", "click", "1")
            messages = window.wait_for("message")
        self.assertEqual(messages[-1:], ["Device configured successfully."], messages)
        self.assertPasswordOnlyToDevices()
        mac = labels[int(selected)]
        name = [n for n, m in DEVICES.items() if m == mac][0]
        self.assertTrue(any("gw=10.40.0.120" in l for l in self.device_requests(name)))

    def test_device_that_drops_unicast_gets_no_broadcast(self):
        # The UDP device's card drops every frame addressed to it alone:
        # it answers the discovery (a broadcast), never the query.
        STATIONS["udp"].run("nft -f - <<'EOF'\n"
                            "table netdev unicast_test {\n"
                            " chain ingress { type filter hook ingress device eth0"
                            " priority 0; pkttype host drop; }\n"
                            "}\nEOF")
        try:
            r = tool(*query_args(UDP_MAC), "--timeout", "2", "--json")
            frames = self.bystander_frames()
            # The original options alone keep their text and status (and
            # wait their whole 20 s): only scripts can pass --broadcast.
            plain = tool(*query_args(UDP_MAC))
            frames += self.bystander_frames()
        finally:
            STATIONS["udp"].run("nft delete table netdev unicast_test")
        self.assertEqual((plain.returncode, plain.stdout, plain.stderr),
                         (0, "", "Device did not respond.\n"))
        self.assertEqual(r.returncode, 13, r.stdout + r.stderr)
        answer = json.loads(r.stdout)
        self.assertEqual(answer["error"], "no_answer_unicast")
        self.assertIn("--broadcast", answer["message"])
        self.assertEqual([f for f in frames if SECRET in f], [])
        self.assertFalse(any("supw=" in l for l in self.device_requests("udp")))
        # --broadcast reaches it.
        self.setUp()
        r = tool(*query_args(UDP_MAC), "--broadcast", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Broadcast(Lan):
    def test_forced_broadcast_and_no_packet_path_send_as_before(self):
        for label, extra, user in [("--broadcast", ["--broadcast"], False),
                                   ("ordinary user", [], True)]:
            for name, mac in DEVICES.items():
                with self.subTest(way=label, device=name):
                    self.setUp()
                    r = tool(*query_args(mac), *extra, user=user)
                    self.assertEqual(r.stderr, "")
                    self.assertIn("IP address:", r.stdout)
                    self.assertPasswordBroadcast()

    def test_diagnose_says_which_way_the_password_goes(self):
        for extra, user, way, text in [
                ([], False, "unicast", "[ok] the password goes: to each device alone"),
                (["--broadcast"], False, "broadcast",
                 "[ok] the password goes: by broadcast to every station (--broadcast)"),
                ([], True, "broadcast",
                 "[!!] the password goes: by broadcast to every station (no packet path)")]:
            with self.subTest(extra=extra, user=user):
                r = tool("--diagnose", "--json", *extra, user=user)
                self.assertEqual(json.loads(r.stdout)["wire"]["credentials"], way, r.stdout)
                r = tool("--diagnose", *extra, user=user)
                self.assertIn(text, r.stdout)

    def test_forced_broadcast_in_a_batch(self):
        row = json.dumps({"mac": UDP_MAC, "login": "super", "pw": PASSWORD}) + "\n"
        r = tool("--batch", "-", "--json", "--broadcast", stdin=row)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertPasswordBroadcast()


class PortTaken(Lan):
    """Another run holds port 25832: with the packet path this one still
    works, from port 25832 through its packet socket, its answers off its
    own ring; without it the start fails as before."""

    def run_beside(self, holder_check):
        """A query, a scan, a batch and --diagnose as root while the port is
        held; holder_check() tells that the holder still holds it."""
        rows = json.dumps({"mac": WIRE_MAC, "login": "super", "pw": PASSWORD}) + "\n"
        runs = [("query", query_args(UDP_MAC) + ["--json"], None),
                ("scan", ["--scan", "--json"], None),
                ("batch", ["--batch", "-", "--json"], rows),
                ("diagnose", ["--diagnose", "--json"], None)]
        for name, args, stdin in runs:
            with self.subTest(run=name):
                self.setUp()
                r = tool(*args, stdin=stdin)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = [json.loads(l) for l in r.stdout.splitlines()]
                if name == "scan":
                    self.assertEqual(sorted(o["mac"] for o in out), sorted(DEVICES.values()))
                elif name == "diagnose":
                    self.assertEqual(out[0]["scan"]["found"], 2, r.stdout)
                    self.assertTrue(out[0]["port"]["without_port"], r.stdout)
                    self.assertFalse(out[0]["port"]["held_by_this_program"])
                else:
                    self.assertTrue(all(o.get("ok") for o in out if "mac" in o), r.stdout)
                    self.assertPasswordOnlyToDevices()
                holder_check()

    def test_runs_beside_a_program_holding_the_port(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            holder.bind(("0.0.0.0", 25832))
            self.run_beside(lambda: None)
            # Without the packet path the port is still needed.
            r = tool(*query_args(UDP_MAC), user=True)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("bind() failed", r.stderr)
        finally:
            holder.close()

    def test_runs_beside_the_open_window(self):
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        with Window(os.path.join(BIN, "device-setup"), TMP) as window:
            self.assertTrue(window.wait_for("choice"), "the window did not scan")

            def window_holds_the_port():
                self.assertIsNone(window.app.poll(), "the window ended")
                probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    with self.assertRaises(OSError):
                        probe.bind(("0.0.0.0", 25832))
                finally:
                    probe.close()
            self.run_beside(window_holds_the_port)


def main():
    global BIN
    if os.geteuid() != 0:
        print("unicast_test.py: needs root (namespaces, the packet path)")
        sys.exit(77)
    enter_private_namespace("QD_UNICAST_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
