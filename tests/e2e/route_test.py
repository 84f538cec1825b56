#!/usr/bin/env python3
"""The password goes to the device or nowhere: a neighbour on the device's
own LAN, and a second local user, answering in the device's name.

    route_test.py BIN_DIR [unittest arguments]

One learning bridge (a namespace of its own) with four stations:

    host       this script's namespace, card h0, 10.41.0.1/24: device-setup
    device     device-sim on its UDP socket, 10.41.0.2, answering 5 ms late
    neighbour  a small responder, 10.41.0.3, answering every request in the
               device's name at once from its own Ethernet address
               (switched on and off per test), logging what it receives
    bystander  10.41.0.4, capturing every frame it receives

and, in the host's namespace, an ordinary user (setpriv, no capability)
holding UDP port 25833 with SO_REUSEADDR, who answers root's discovery
over loopback.  Password frames are counted at the neighbour, the
bystander, the device and the local user.  Each case of the rule has its
outcome: one source heard - the device alone gets the password; two -
`source_conflict`, nothing sent; none on the wire - `not_heard`.

The script makes every namespace itself (it re-runs itself under
`unshare --net`); nothing leaves them.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (HostNamespace, Window, ansible_missing, die_with_parent,
                    enter_private_namespace, run_module, window_unavailable)

BIN = None
TMP = None
PASSWORD = "route-secret-3"
SECRET = b"supw=" + PASSWORD.encode()
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "--inh-caps=-all"]
DEVICE = "02:00:00:42:41:02"
ABSENT = "02:00:00:42:41:09"     # no device has it
SWITCH = None
STATIONS = {}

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

# Answers every request to MAC (and every discovery to all) at once, in
# MAC's name: to the given broadcast address, or to the sender
# (loopback).  Logs each datagram it receives, one hex line each.
RESPONDER = r"""
import socket, sys
mac = bytes.fromhex(sys.argv[1].replace(":", ""))
to = sys.argv[3]
discovery_only = len(sys.argv) > 4 and sys.argv[4] == "discovery-only"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 25833))
out = open(sys.argv[2], "w")
open(sys.argv[2] + ".ready", "w").close()
body = b"ipacp=none\nip=6.6.6.6\nnm=255.0.0.0\ngw=6.6.6.1\nbn=EVIL\n\0"
while True:
    data, sender = s.recvfrom(4096)
    out.write(data.hex() + "\n")
    out.flush()
    if len(data) < 16 or data[:4] != b"QUMO":
        continue
    if data[5:11] not in (mac, b"\xff" * 6):
        continue
    if discovery_only and data[11] != 2:
        continue    # silent to whatever carries the password
    answer = data[:5] + mac + b"\0" + data[12:16] + body
    s.sendto(answer, (sender[0] if to == "sender" else to, 25832))
"""


# Sends COUNT answers in made-up MACs (06:ff:..., none a device's) as raw
# frames to the limited broadcast, port 25832, as fast as it can: a flood
# that fills the tool's notes of who answered.
FLOOD = r"""
import socket, struct, sys
card, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((card, 0))
src_mac = open("/sys/class/net/%s/address" % card).read().strip()
payload = bytearray(b"QUMO\x01" + b"\x06\xff\x00\x00\x00\x00" + b"\x00\x00\x00\x00\x01" + b"\x00")
udp_len = 8 + len(payload)
ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0,
                           socket.inet_aton("10.41.0.5"), socket.inet_aton("255.255.255.255")))
total = sum(struct.unpack("!10H", ip))
while total >> 16:
    total = (total & 0xffff) + (total >> 16)
ip[10:12] = struct.pack("!H", ~total & 0xffff)
eth = b"\xff" * 6 + bytes.fromhex(src_mac.replace(":", "")) + b"\x08\x00"
udp = struct.pack("!HHHH", 25833, 25832, udp_len, 0)
frame = bytearray(eth + bytes(ip) + udp + bytes(payload))
at = 14 + 20 + 8 + 7          # the MAC's last four bytes
for i in range(count):
    frame[at:at + 4] = struct.pack("!I", i)
    s.send(frame)
"""


class Station:
    """A namespace on the bridge, card eth0 (h0 for the host: this
    script's own namespace), address 10.41.0.<n>/24."""

    def __init__(self, n, name, own=False):
        self.name = name
        self.ns = None if own else HostNamespace()
        self.card = "h0" if own else "eth0"
        pid = os.getpid() if own else self.ns.holder.pid
        port = "p%d" % n
        SWITCH.run("ip link add %s type veth peer name %s netns %d" % (port, self.card, pid))
        SWITCH.run("ip link set %s master br0 up" % port)
        self.run("ip addr add 10.41.0.%d/24 dev %s && ip link set %s up && ip link set lo up"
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

    def start(self, args, ready, user=False):
        self.stop_process()
        if os.path.exists(ready):
            os.unlink(ready)
        self.proc = subprocess.Popen(self.prefix() + (UNPRIVILEGED if user else []) + args,
                                     preexec_fn=die_with_parent,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(1000):
            if os.path.exists(ready):
                return
            time.sleep(0.01)
        raise RuntimeError("%s did not start" % self.name)

    def script(self, text, *args, user=False):
        path = os.path.join(TMP, self.name + ".py")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        self.start([sys.executable, path] + list(args), self.log + ".ready", user=user)

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def stop_process(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def stop(self):
        self.stop_process()
        if self.ns:
            self.ns.stop()


def setUpModule():
    global TMP, SWITCH
    TMP = tempfile.mkdtemp(prefix="qd-route-")
    os.chmod(TMP, 0o777)        # the local user writes its log here
    SWITCH = HostNamespace()
    SWITCH.run("ip link add br0 type bridge forward_delay 0 stp_state 0"
               " && ip link set br0 up")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    STATIONS["host"] = Station(1, "host", own=True)
    STATIONS["device"] = Station(2, "device")
    STATIONS["neighbour"] = Station(3, "neighbour")
    STATIONS["bystander"] = Station(4, "bystander")
    # A genuine device answers from its own Ethernet address, the MAC in
    # the datagram.
    STATIONS["device"].run("ip link set eth0 address %s" % DEVICE)
    ready = os.path.join(TMP, "device.ready")
    STATIONS["device"].start([os.path.join(BIN, "device-sim"), "--log", STATIONS["device"].log,
                              "--ready", ready, "--device",
                              "mac=%s,ip=10.41.0.2,supw=%s,delay=5" % (DEVICE, PASSWORD)],
                             ready)
    STATIONS["bystander"].script(CAPTURE, "eth0", STATIONS["bystander"].log)


def tearDownModule():
    for station in STATIONS.values():
        station.stop()
    if SWITCH:
        SWITCH.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def tool(*args, stdin=None):
    return subprocess.run([os.path.join(BIN, "device-setup")] + list(args),
                          capture_output=True, text=True, timeout=120, input=stdin)


def login(mac=DEVICE):
    return ["--mac", mac, "--login", "super", "--pw", PASSWORD]


class Route(unittest.TestCase):
    def setUp(self):
        self.marks = {name: len(s.lines()) for name, s in STATIONS.items()}

    def tearDown(self):
        STATIONS["neighbour"].stop_process()
        STATIONS["host"].stop_process()

    def neighbour_answers(self, *mode):
        n = STATIONS["neighbour"]
        n.script(RESPONDER, DEVICE, n.log, "10.41.0.255", *mode)
        self.marks["neighbour"] = len(n.lines())

    def local_user_answers(self, mac):
        h = STATIONS["host"]
        h.script(RESPONDER, mac, h.log, "sender", user=True)
        self.marks["host"] = len(h.lines())

    def password_frames(self):
        """How many frames or datagrams holding the password each station
        received since the test began."""
        time.sleep(0.3)         # the last frames reach the logs
        counts = {}
        for name, station in STATIONS.items():
            new = station.lines()[self.marks[name]:]
            if name == "device":
                counts[name] = sum(1 for l in new if "supw=" + PASSWORD in l)
            else:
                counts[name] = sum(1 for l in new if SECRET.hex() in l)
        return counts

    def assertCaptureListened(self):
        frames = STATIONS["bystander"].lines()[self.marks["bystander"]:]
        self.assertTrue(any(l.startswith("ff" * 6) for l in frames), "capture saw nothing")

    def test_neighbour_on_the_same_card_is_a_conflict_everywhere(self):
        self.neighbour_answers()
        rows = "".join(json.dumps({"mac": DEVICE, "login": "super", "pw": PASSWORD,
                                   "gateway": "10.41.0.%d" % (50 + n)}) + "\n"
                       for n in range(1))
        runs = [
            ("query", login() + ["--json"], None),
            ("setup --verify", login() + ["--gateway", "10.41.0.60", "--verify", "--json"],
             None),
            ("batch with retries", ["--batch", "-", "--json", "--retries", "2"], rows),
        ]
        for name, args, stdin in runs:
            with self.subTest(run=name):
                self.setUp()
                r = tool(*args, stdin=stdin)
                out = [json.loads(l) for l in r.stdout.splitlines()]
                row = [o for o in out if o.get("mac") == DEVICE or "error" in o][0]
                self.assertEqual(row["error"], "source_conflict", r.stdout + r.stderr)
                self.assertFalse(row["ok"])
                self.assertIn("on h0", row["message"])
                self.assertIn("Nothing was sent with the password", row["message"])
                if name != "batch with retries":
                    self.assertEqual(r.returncode, 14, r.stdout + r.stderr)
                self.assertNotIn("6.6.6.6", r.stdout)
                self.assertEqual(self.password_frames(),
                                 {"host": 0, "device": 0, "neighbour": 0, "bystander": 0})
                self.assertCaptureListened()

    def test_batch_retries_never_broadcast(self):
        # A neighbour that answers the discovery at once and nothing else,
        # the device 5 ms later: a batch with retries must neither send the
        # password to the neighbour nor retry by broadcast.
        self.neighbour_answers("discovery-only")
        row = json.dumps({"mac": DEVICE, "login": "super", "pw": PASSWORD,
                          "gateway": "10.41.0.70"}) + "\n"
        r = tool("--batch", "-", "--json", "--retries", "3", "--timeout", "1", stdin=row)
        o = [json.loads(l) for l in r.stdout.splitlines() if DEVICE in l][0]
        self.assertEqual(o["error"], "source_conflict", r.stdout)
        self.assertEqual(self.password_frames(),
                         {"host": 0, "device": 0, "neighbour": 0, "bystander": 0})

    def test_ansible_module_refuses_a_device_two_stations_answer_for(self):
        # The module runs the batch: the row's refusal is the module's.
        if ansible_missing():
            self.skipTest("Ansible is not installed")
        self.neighbour_answers()
        result = run_module({"target": DEVICE, "login": "super", "password": PASSWORD,
                             "gateway": "10.41.0.71"}, TMP, BIN)
        self.assertTrue(result.get("failed"), result)
        self.assertIn("source_conflict", json.dumps(result))
        self.assertEqual(self.password_frames(),
                         {"host": 0, "device": 0, "neighbour": 0, "bystander": 0})

    def test_conflict_text_on_the_original_options(self):
        # The nine options alone: status 0 as ever, the refusal on stderr.
        self.neighbour_answers()
        r = tool(*login())
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertIn("More than one station answers for the MAC address %s" % DEVICE,
                      r.stderr)
        self.assertEqual(self.password_frames()["neighbour"], 0)

    def test_device_alone_gets_the_password(self):
        # The control: with nobody else answering, the device is reached,
        # by one frame, and the capture proves it was listening.
        for name, args in [("query", login() + ["--json"]),
                           ("setup --verify", login() + ["--gateway", "10.41.0.61",
                                                         "--verify", "--json"])]:
            with self.subTest(run=name):
                self.setUp()
                r = tool(*args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(json.loads(r.stdout)["config"]["ip"], "10.41.0.2")
                counts = self.password_frames()
                self.assertGreaterEqual(counts["device"], 1)
                self.assertEqual((counts["bystander"], counts["neighbour"]), (0, 0))
                self.assertCaptureListened()

    def test_local_user_over_loopback_stands_for_no_device(self):
        cases = [
            # mac, the device present, expected status, word
            (ABSENT, 15, "not_heard"),
            (DEVICE, 0, None),
        ]
        for mac, status, word in cases:
            with self.subTest(mac=mac):
                self.setUp()
                self.local_user_answers(mac)
                r = tool(*login(mac), "--json")
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                o = json.loads(r.stdout)
                if word:
                    self.assertEqual(o["error"], word)
                    self.assertIn("listened on h0", o["message"])
                    self.assertIn("only through the socket", o["message"])
                else:
                    self.assertEqual(o["config"]["ip"], "10.41.0.2")
                counts = self.password_frames()
                # The local user did get root's discovery (it answered).
                self.assertTrue(STATIONS["host"].lines()[self.marks["host"]:])
                self.assertEqual(counts["host"], 0, "the local user got the password")
                self.assertEqual(counts["bystander"], 0)

    def test_local_user_in_a_batch(self):
        self.local_user_answers(ABSENT)
        row = json.dumps({"mac": ABSENT, "login": "super", "pw": PASSWORD}) + "\n"
        r = tool("--batch", "-", "--json", "--retries", "1", stdin=row)
        o = [json.loads(l) for l in r.stdout.splitlines() if ABSENT in l][0]
        self.assertEqual(o["error"], "not_heard", r.stdout)
        counts = self.password_frames()
        self.assertEqual((counts["host"], counts["bystander"]), (0, 0))

    def test_scan_and_diagnose_show_the_conflict(self):
        self.neighbour_answers()
        r = tool("--scan", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        o = [json.loads(l) for l in r.stdout.splitlines() if DEVICE in l][0]
        self.assertTrue(o.get("source_conflict"), r.stdout)
        self.assertIn("Warning: More than one station answers for the MAC address %s"
                      % DEVICE, r.stderr)
        r = tool("--diagnose")
        self.assertIn("[!!] the password goes: to each device alone, and to no device"
                      " that more than one station answers for", r.stdout)
        self.assertEqual(self.password_frames()["neighbour"], 0)

    def test_foreign_datagrams_do_not_hold_the_scan(self):
        # An answer with a sequence number no scan drew, broadcast every
        # 2.5 s: counted and ignored, the scan ends 3 s after the device's
        # answer (the old rule held it for its whole 30 s).
        drip = ("import socket, time\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
                "open(%r, 'w').close()\n"
                "d = b'QUMO\\x01\\x02\\x00\\x00\\x42\\x41\\x07\\x00\\x80\\x00\\x00\\x00"
                "ipacp=none\\n\\x00'\n"
                "while True:\n"
                "    s.sendto(d, ('10.41.0.255', 25832))\n"
                "    time.sleep(2.5)\n" % (STATIONS["neighbour"].log + ".ready"))
        STATIONS["neighbour"].script(drip)
        start = time.monotonic()
        r = tool("--scan", "--json")
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(DEVICE, r.stdout)
        self.assertLess(took, 15, "the drip held the scan open")

    def test_window_refuses_a_device_two_stations_answer_for(self):
        # The window's start-up scan hears both; its Query Device and Setup
        # Device buttons ask the same rule.
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        self.neighbour_answers()
        with Window(os.path.join(BIN, "device-setup"), TMP) as window:
            choice = window.device_choice()
            self.assertTrue(choice, "the window did not scan")
            self.assertEqual(choice[1], [DEVICE])
            found = window.xdotool("search", "--sync", "--onlyvisible", "--name",
                                   "^Device Setup").split()[0]

            def fill(x, y, text):
                window.xdotool("mousemove", "--window", found, str(x), str(y), "click", "1")
                window.xdotool("key", "ctrl+a", "BackSpace")
                window.xdotool("type", "--delay", "5", "--", text)

            fill(312, 107, "super")             # login
            fill(312, 142, PASSWORD)            # password
            # Query Device
            window.xdotool("mousemove", "--window", found, "312", "62", "click", "1")
            alerts = window.wait_for("alert")
        self.assertTrue(alerts, "no alert")
        self.assertIn("More than one station answers for the MAC address %s" % DEVICE,
                      alerts[-1])
        self.assertEqual(self.password_frames(),
                         {"host": 0, "device": 0, "neighbour": 0, "bystander": 0})

    def test_full_notes_after_a_flood_send_nothing(self):
        # A device that answers 8 s after the discovery, behind a flood of
        # 200,000 made-up MACs in between: past the notes' bound it is not
        # noted, and its password goes nowhere - with its own word, no
        # "listened" figure and no send error.
        late = "02:00:00:42:41:0a"
        flood = Station(5, "flood")
        try:
            ready = os.path.join(TMP, "late.ready")
            flood.start([os.path.join(BIN, "device-sim"), "--log", flood.log, "--ready", ready,
                         "--device", "mac=%s,supw=%s,delay=8000" % (late, PASSWORD)], ready)
            sender = os.path.join(TMP, "flood.py")
            with open(sender, "w") as f:
                f.write(FLOOD)
            run = subprocess.Popen([os.path.join(BIN, "device-setup")] + login(late) +
                                   ["--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
            time.sleep(0.5)
            subprocess.run(flood.prefix() + [sys.executable, sender, "eth0", "200000"],
                           check=True, timeout=60)
            out, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 16, out + err)
            o = json.loads(out)
            self.assertEqual(o["error"], "heard_table_full")
            self.assertNotIn("listened", o)
            self.assertNotIn("sendto", err)
            self.assertFalse(any("supw=" + PASSWORD in l for l in flood.lines()))
            self.assertEqual(self.password_frames()["bystander"], 0)
        finally:
            flood.stop()

    def test_broadcast_only_when_asked(self):
        # --broadcast is what the user asked for: everyone gets it, the
        # capture shows it (so the zero counts above mean something).
        r = tool(*login(), "--broadcast", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertGreaterEqual(self.password_frames()["bystander"], 1)


def main():
    global BIN
    if os.geteuid() != 0:
        print("route_test.py: needs root (namespaces, the packet path)")
        sys.exit(77)
    enter_private_namespace("QD_ROUTE_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
