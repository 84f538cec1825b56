#!/usr/bin/env python3
"""A whole site from the command line: the watch, the scan with settings
as a plan that --batch reads back, and addresses from a range.

    site_test.py BIN_DIR [unittest arguments]

One card h1 (10.20.1.1/24) and behind it one segment with the simulated
devices (device-sim at 10.20.1.2); the watch's devices come and go as
simulators of their own, started and stopped in the device namespace.
Two more stations on the segment (macvlan links in namespaces of their
own) hold 10.20.1.51 and 10.20.1.53, inside the range the tests give.

The script makes its own network namespaces; nothing leaves them.
"""
import csv
import io
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (HostNamespace, Net, ansible_missing, die_with_parent,
                    enter_private_namespace, run_module)

BIN = None
TMP = None
NET = None
STATIONS = []

PASSWORD = "tovu"       # the Kestrel's factory password, login "super"
KESTRELS = ["02:00:00:42:10:%02x" % i for i in range(1, 7)]
KX8 = "02:00:00:45:10:07"
HELD = {"10.20.1.51": "02:00:00:99:00:51", "10.20.1.53": "02:00:00:99:00:53"}
INTERVAL = "0.5"        # the watch's interval in these tests
GONE_ROUNDS = 3         # as the manual says


def tool(*args, stdin=None, timeout=120):
    return subprocess.run([os.path.join(BIN, "device-setup")] + list(args),
                          capture_output=True, text=True, timeout=timeout, input=stdin)


def in_device_ns():
    return ["nsenter", "--net=/proc/%d/ns/net" % NET.proc.pid]


def add_station(name, mac, address):
    holder = HostNamespace()
    subprocess.run(in_device_ns() + ["sh", "-c",
                   "ip link add %s link d1 address %s type macvlan mode bridge; "
                   "ip link set %s netns %d" % (name, mac, name, holder.holder.pid)],
                   check=True, capture_output=True)
    holder.run("ip addr add %s/24 dev %s; ip link set %s up" % (address, name, name))
    return holder


def setUpModule():
    global TMP, NET
    TMP = tempfile.mkdtemp(prefix="qd-site-")
    specs = ["mac=%s,ip=10.20.1.%d" % (mac, 10 + i) for i, mac in enumerate(KESTRELS)]
    specs.append("mac=%s,bn=KX-8,supw=7352kz,ip=10.20.1.30" % KX8)
    NET = Net(1, specs, TMP, BIN)
    for i, (address, mac) in enumerate(sorted(HELD.items())):
        STATIONS.append(add_station("st%d" % i, mac, address))


def tearDownModule():
    NET.stop()
    for s in STATIONS:
        s.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def restore_addresses():
    """Every device back on its first address, whatever a case before did."""
    rows = ["mac,pw,ipacp,ip,netmask,gateway"]
    for i, mac in enumerate(KESTRELS):
        rows.append("%s,%s,none,10.20.1.%d,255.255.0.0,10.1.0.254" % (mac, PASSWORD, 10 + i))
    rows.append("%s,7352kz,none,10.20.1.30,255.255.0.0,10.1.0.254" % KX8)
    r = tool("--batch", "-", "--login", "super", "--no-address-check", "--json",
             stdin="\n".join(rows) + "\n")
    assert r.returncode == 0, r.stdout + r.stderr


def setups_since(mark):
    return [l for l in NET.received_since(mark) if " code=1 " in l]


class ScanWithSettings(unittest.TestCase):
    def setUp(self):
        restore_addresses()

    def test_round_trip_three_addresses_changed_three_rows_set(self):
        r = tool("--scan", "--with-settings", "--login", "super", "--pw", PASSWORD,
                 "--format", "csv")
        # the KX-8 refuses the Kestrels' password: its row says why
        self.assertEqual(r.returncode, 10, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        by_mac = {row["mac"]: row for row in rows}
        self.assertEqual(sorted(by_mac), sorted(KESTRELS + [KX8]))
        self.assertEqual(by_mac[KX8]["error"], "auth_failed")
        self.assertEqual(by_mac[KX8]["ip"], "")
        for i, mac in enumerate(KESTRELS):
            row = by_mac[mac]
            self.assertEqual((row["interface"], row["type"], row["ipacp"], row["ip"],
                              row["netmask"], row["gateway"], row["error"]),
                             ("h1", "Kestrel", "none", "10.20.1.%d" % (10 + i),
                              "255.255.0.0", "10.1.0.254", ""))
        # The spreadsheet: three addresses changed, the failed row left out.
        changed = {KESTRELS[0]: "10.20.1.70", KESTRELS[2]: "10.20.1.72",
                   KESTRELS[5]: "10.20.1.75"}
        out = io.StringIO()
        writer = csv.DictWriter(out, fieldnames=list(rows[0].keys()), lineterminator="\n")
        writer.writeheader()
        for row in rows:
            if row["mac"] == KX8:
                continue
            row["ip"] = changed.get(row["mac"], row["ip"])
            writer.writerow(row)
        path = os.path.join(TMP, "plan.csv")
        with open(path, "w") as f:
            f.write(out.getvalue())
        mark = NET.mark()
        r = tool("--batch", path, "--login", "super", "--pw", PASSWORD, "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        results = [json.loads(l) for l in r.stdout.splitlines()]
        by_result = {}
        for line in results:
            if "row" in line:
                by_result.setdefault(line["result"], []).append(line["mac"])
        self.assertEqual(sorted(by_result["set"]), sorted(changed))
        self.assertEqual(len(by_result["unchanged"]), len(KESTRELS) - 3)
        self.assertEqual(len(setups_since(mark)), 3)

    def test_factory_passwords_read_every_family_as_json(self):
        r = tool("--scan", "--with-settings", "--factory-pw", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        by_mac = {l["mac"]: l for l in lines}
        self.assertEqual(by_mac[KX8]["type"], "KX-8")
        self.assertEqual(by_mac[KX8]["ip"], "10.20.1.30")
        self.assertNotIn("error", by_mac[KX8])
        # what it wrote, --batch takes as it is: nothing to change
        r = tool("--batch", "-", "--login", "super", "--pw", PASSWORD, "--dry-run",
                 "--json", stdin="".join(json.dumps(l) + "\n" for l in lines
                                         if l["mac"] != KX8))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        summary = json.loads(r.stdout.splitlines()[-1])["summary"]
        self.assertEqual(summary["unchanged"], len(KESTRELS))

    def test_text_lines_and_wrong_pairs_of_options(self):
        r = tool("--scan", "--with-settings", "--factory-pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        line = [l for l in r.stdout.splitlines() if l.startswith(KESTRELS[0])][0]
        self.assertEqual(line.split("\t"), [KESTRELS[0], "h1", "Kestrel", "none",
                                            "10.20.1.10", "255.255.0.0", "10.1.0.254"])
        for args in (["--with-settings"], ["--scan", "--with-settings", "--format", "xml"],
                     ["--scan", "--format", "csv"], ["--mac", KX8, "--watch"],
                     ["--scan", "--watch-interval", "1"],
                     ["--scan", "--watch", "--watch-interval", "0.01"],
                     ["--scan", "--only-type", "KX-8"], ["--factory-pw", "--batch", "x"]):
            with self.subTest(args=args):
                r = tool(*args, "--json")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(json.loads(r.stdout)["error"], "usage")


class Range(unittest.TestCase):
    def setUp(self):
        restore_addresses()

    def plan(self, *args):
        r = tool("--scan", "--factory-pw", "--assign-range", "10.20.1.50/24", *args)
        return r

    def test_dry_run_skips_the_stations_and_writes_a_batch_file(self):
        path = os.path.join(TMP, "range.csv")
        mark = NET.mark()
        r = self.plan("--dry-run", "--write-plan", path, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(setups_since(mark), [])
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        # by MAC: the Kestrels first, then the KX-8
        self.assertEqual([l["mac"] for l in lines], sorted(KESTRELS + [KX8]))
        self.assertEqual([l["ip"] for l in lines],
                         ["10.20.1.50", "10.20.1.52", "10.20.1.54", "10.20.1.55",
                          "10.20.1.56", "10.20.1.57", "10.20.1.58"])
        self.assertTrue(all(l["netmask"] == "255.255.255.0" and l["ipacp"] == "none"
                            for l in lines))
        for address, mac in HELD.items():
            self.assertIn("Skipped %s: in use by station %s on h1." % (address, mac),
                          r.stderr)
        with open(path) as f:
            written = list(csv.DictReader(f))
        self.assertEqual([w["ip"] for w in written], [l["ip"] for l in lines])
        with open(path) as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_applied_then_a_second_run_moves_nobody(self):
        r = self.plan("--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = [json.loads(l) for l in r.stdout.splitlines() if '"row"' in l]
        self.assertEqual(len(rows), 7)
        self.assertTrue(all(row["result"] == "set" for row in rows), r.stdout)
        got = sorted(row["changes"]["ip"]["to"] for row in rows)
        self.assertEqual(len(set(got)), 7)
        self.assertFalse(set(got) & set(HELD))
        mark = NET.mark()
        r = self.plan("--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = [json.loads(l) for l in r.stdout.splitlines() if '"row"' in l]
        self.assertTrue(all(row["result"] == "unchanged" for row in rows), r.stdout)
        self.assertEqual(setups_since(mark), [])

    def test_too_few_addresses_are_refused_before_any_setup(self):
        mark = NET.mark()
        # .50 to .55 has four free addresses for seven devices
        r = tool("--scan", "--factory-pw", "--assign-range", "10.20.1.50-10.20.1.55",
                 "--json")
        self.assertEqual(r.returncode, 19, r.stderr)
        error = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((error["error"], error["free"], error["devices"]),
                         ("range_exhausted", 4, 7))
        self.assertIn("has 4 free addresses for 7 devices (2 in use", r.stderr)
        self.assertEqual(setups_since(mark), [])

    def test_a_plan_file_and_the_filters(self):
        # Rows with an address of their own keep it, and it is skipped for
        # the others; a DHCP row gets none.
        plan = ("mac,ipacp,ip\n%s,,10.20.1.50\n%s,,\n%s,dhcp,\n%s,,\n"
                % (KESTRELS[0], KESTRELS[1], KESTRELS[2], KESTRELS[3]))
        path = os.path.join(TMP, "rows.csv")
        with open(path, "w") as f:
            f.write(plan)
        r = tool("--batch", path, "--login", "super", "--pw", PASSWORD,
                 "--assign-range", "10.20.1.50-10.20.1.60", "--dry-run", "--format", "csv")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([(x["mac"], x["ipacp"], x["ip"]) for x in rows],
                         [(KESTRELS[0], "", "10.20.1.50"), (KESTRELS[1], "none", "10.20.1.52"),
                          (KESTRELS[2], "dhcp", ""), (KESTRELS[3], "none", "10.20.1.54")])
        self.assertIn("Skipped 10.20.1.50: given in the plan.", r.stderr)
        # over a scan: the KX-8 alone by type; the device on .12 by address
        for args, macs in ((["--only-type", "kx-8"], [KX8]),
                           (["--only-address", "10.20.1.12"], [KESTRELS[2]])):
            with self.subTest(args=args):
                r = self.plan("--dry-run", "--json", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = [json.loads(l) for l in r.stdout.splitlines()]
                self.assertEqual([l["mac"] for l in lines], macs)
                self.assertEqual(lines[0]["ip"], "10.20.1.50")

    @unittest.skipIf(ansible_missing(), "Ansible is not installed")
    def test_ansible_range_is_idempotent(self):
        args = dict(devices=[dict(target=mac) for mac in KESTRELS[:4]],
                    login="super", password=PASSWORD, assign_range="10.20.1.60-10.20.1.70",
                    netmask="255.255.255.0")
        first = run_module(args, TMP, BIN)
        self.assertTrue(first["changed"], first)
        given = [d["config"]["ip"] for d in first["devices"]]
        self.assertEqual(given, ["10.20.1.60", "10.20.1.61", "10.20.1.62", "10.20.1.63"])
        second = run_module(args, TMP, BIN)
        self.assertFalse(second["changed"], second)
        self.assertFalse(second.get("failed"), second)
        self.assertEqual([d["config"]["ip"] for d in second["devices"]], given)
        few = run_module(dict(args, assign_range="10.20.1.60-10.20.1.61"), TMP, BIN)
        self.assertTrue(few["failed"])
        self.assertIn("free address", few["msg"])


class Watch(unittest.TestCase):
    """Simulators of their own start and stop behind the card while the
    watch runs: each is told when it first answers, a changed type when a
    device comes back as another, and gone after the documented rounds."""

    def start_sim(self, spec):
        log = os.path.join(TMP, "watch-sim-%d.log" % time.monotonic_ns())
        sim = subprocess.Popen(in_device_ns() + [os.path.join(BIN, "device-sim"),
                                                 "--device", spec, "--log", log],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=die_with_parent)
        self.addCleanup(lambda: (sim.poll() is None and sim.terminate(), sim.wait()))
        return sim

    def watch(self, *args, tty=False):
        cmd = [os.path.join(BIN, "device-setup"), "--scan", "--watch",
               "--watch-interval", INTERVAL] + list(args)
        if not tty:
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=die_with_parent)
            self.addCleanup(p.stdout.close)
            self.addCleanup(p.stderr.close)
            self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
            return p, p.stdout.fileno()
        leader, follower = pty.openpty()
        p = subprocess.Popen(cmd, stdout=follower, stderr=subprocess.PIPE,
                             preexec_fn=die_with_parent)
        self.addCleanup(p.stderr.close)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        os.close(follower)
        self.addCleanup(os.close, leader)
        return p, leader

    def read_until(self, fd, buffer, want, seconds):
        """Reads lines from fd until one holds want: (that line, when it
        came), or (None, None) after seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while b"\n" in buffer[0]:
                line, buffer[0] = buffer[0].split(b"\n", 1)
                text = line.decode().rstrip("\r")
                if want in text:
                    return text, time.monotonic()
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                buffer[0] += chunk
        return None, None

    def test_json_events_as_devices_come_change_and_go(self):
        mac = "02:00:00:42:77:01"
        p, fd = self.watch("--json")
        buffer = [b""]
        # the devices already there appear in the first round
        line, _ = self.read_until(fd, buffer, KESTRELS[0], 5)
        self.assertIsNotNone(line)
        self.assertEqual(json.loads(line)["event"], "appeared")

        sim = self.start_sim("mac=%s,bn=Kestrel" % mac)
        line, _ = self.read_until(fd, buffer, mac, 5)
        self.assertIsNotNone(line, "never appeared")
        event = json.loads(line)
        self.assertEqual((event["event"], event["interface"], event["type"]),
                         ("appeared", "h1", "Kestrel"))
        self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # (how soon, against the interval, is bench/site_bench.py's to say)

        sim.terminate()
        sim.wait()
        stopped = time.monotonic()
        line, at = self.read_until(fd, buffer, mac, 10)
        self.assertIsNotNone(line, "never gone")
        self.assertEqual(json.loads(line)["event"], "gone")
        # not before it missed the rounds
        self.assertGreater(at - stopped, (GONE_ROUNDS - 1) * float(INTERVAL))

        # back as another type: a new device, then changed type
        sim = self.start_sim("mac=%s,bn=Merlin" % mac)
        line, _ = self.read_until(fd, buffer, mac, 5)
        self.assertEqual(json.loads(line)["event"], "appeared")
        sim.terminate()
        sim.wait()
        sim = self.start_sim("mac=%s,bn=Merlin eco" % mac)
        line, _ = self.read_until(fd, buffer, mac, 5)
        event = json.loads(line)
        self.assertEqual((event["event"], event["changed"], event["before"]["type"],
                          event["type"]), ("changed", ["type"], "Merlin", "Merlin eco"))

        p.send_signal(signal.SIGINT)
        line, _ = self.read_until(fd, buffer, "summary", 5)
        self.assertEqual(p.wait(timeout=10), 130)
        summary = json.loads(line)["summary"]
        self.assertEqual(summary["signal"], "SIGINT")
        self.assertEqual(summary["gone"], 1)
        self.assertEqual(summary["changed"], 1)
        self.assertEqual(summary["appeared"], len(KESTRELS) + 1 + 2)
        self.assertIn("Watched", p.stderr.read().decode())

    def test_text_lines_on_a_terminal(self):
        mac = "02:00:00:42:77:02"
        p, fd = self.watch(tty=True)
        buffer = [b""]
        self.assertIsNotNone(self.read_until(fd, buffer, KX8, 5)[0])
        sim = self.start_sim("mac=%s,bn=Merlin" % mac)
        line, _ = self.read_until(fd, buffer, mac, 5)
        self.assertIsNotNone(line)
        fields = line.split("\t")
        self.assertRegex(fields[0], r"^\d\d:\d\d:\d\d$")
        self.assertEqual(fields[1:3] + fields[3:4] + fields[5:], ["appeared", mac, "h1",
                                                                  "Merlin"])
        # the same MAC as another type, before it is gone: what was before
        sim.terminate()
        sim.wait()
        sim = self.start_sim("mac=%s,bn=Merlin eco" % mac)
        line, _ = self.read_until(fd, buffer, mac, 5)
        self.assertEqual(line.split("\t")[1:3] + line.split("\t")[5:],
                         ["changed", mac, "Merlin eco", "type was Merlin"])
        sim.terminate()
        sim.wait()
        line, _ = self.read_until(fd, buffer, mac, 10)
        self.assertEqual(line.split("\t")[1], "gone")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=10), 130)
        self.assertRegex(p.stderr.read().decode(),
                         r"Watched \d+ s, \d+ rounds: \d+ appeared, 1 changed, 1 gone")

    def test_the_packet_path_sees_a_hidden_device(self):
        # A host of its own whose device answers at layer 2 from 0.0.0.0:
        # the host drops that (a martian source) before any socket.
        host = HostNamespace()
        self.addCleanup(host.stop)
        mac = "02:00:00:42:78:01"
        net = Net(2, ["mac=%s,ip=0.0.0.0" % mac], TMP, BIN, extra=["--wire", "d2"],
                  host=host, host_address="10.30.2.1/24", device_address=None)
        self.addCleanup(net.stop)
        host.run("echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter;"
                 " echo 0 > /proc/sys/net/ipv4/conf/h2/rp_filter")
        for raw, seen in ((True, True), (False, False)):
            with self.subTest(packet_path=raw):
                prefix = host.prefix() + ([] if raw else ["setpriv", "--bounding-set=-net_raw"])
                p = subprocess.Popen(prefix + [os.path.join(BIN, "device-setup"), "--scan",
                                               "--watch", "--watch-interval", INTERVAL,
                                               "--json"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
                time.sleep(3 * float(INTERVAL) + 0.5)
                p.send_signal(signal.SIGINT)
                out, _ = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 130)
                events = [json.loads(l) for l in out.decode().splitlines()]
                appeared = [e for e in events if e.get("event") == "appeared"]
                if seen:
                    self.assertEqual([(e["mac"], e["address"]) for e in appeared],
                                     [(mac, "0.0.0.0")])
                else:
                    self.assertEqual(appeared, [])
                    self.assertEqual(events[-1]["summary"]["devices"], 0)

    def test_sigterm_and_a_reader_that_goes_away(self):
        p, fd = self.watch("--json")
        buffer = [b""]
        self.assertIsNotNone(self.read_until(fd, buffer, "appeared", 5)[0])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 143)
        # | head -1: the watch ends when its reader does
        head = subprocess.run("%s --scan --watch --watch-interval %s --json | head -1"
                              % (os.path.join(BIN, "device-setup"), INTERVAL),
                              shell=True, capture_output=True, text=True, timeout=20)
        self.assertIn('"appeared"', head.stdout)


if __name__ == "__main__":
    enter_private_namespace("QD_SITE_TEST_NS")
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
