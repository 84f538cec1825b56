#!/usr/bin/env python3
"""A static address that another station holds is refused before it is set.

    address_test.py BIN_DIR [unittest arguments]

One card h1 (10.20.1.1/24) and behind it one segment: the simulated
devices (device-sim at 10.20.1.2) and, on the same veth through macvlan
links of their own, two more stations:

  - the third station, another namespace holding 10.20.1.31 with a MAC
    of its own (STATION);
  - a link that carries device 2's own MAC and holds 10.20.1.32: the
    device itself answering for the address it has;
  - a station that answers every ARP request for 10.20.1.50-59 and for
    the host's own 10.20.1.1 (one that claims whatever it is asked), and one that answers only the first
    request for each of 10.20.1.60-69 (a stray answer, never repeated)
    (arp_station.py).

Device 3 reports 10.20.1.31 as its address already: the station holds
it all the same, and that is what counts.  Each case runs as root (the
ARP probe through the packet socket) and as an ordinary user (the
neighbour table; the tool says once that its check was partial): the
single command, a batch row, the Ansible module and the nine original
options.  The device's log shows that nothing with the password reached
any device when a setup is refused.

The script makes its own network namespaces; nothing leaves them.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

from netlab import (HostNamespace, Net, ansible_missing, die_with_parent,
                    enter_private_namespace, run_module)

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = None
TMP = None
NET = None
STATION_NS = None
OWN_NS = None
ANSWERERS = []      # (namespace, arp_station process)

PASSWORD = "tovu"     # device-sim's default super user password (login "super")
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "--inh-caps=-all"]
STATION = "02:00:00:99:00:31"
EVERY = "02:00:00:99:00:50"     # answers every request for .50-.59
ONCE = "02:00:00:99:00:60"      # answers the first request for each of .60-.69
DEV1 = "02:00:00:42:00:01"
DEV2 = "02:00:00:42:00:02"
DEV3 = "02:00:00:42:00:03"
PARTIAL = "Note: the address check was partial"


def in_device_ns(command):
    subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % NET.proc.pid, "sh", "-c", command],
                   check=True, capture_output=True)


def add_station(name, mac, address, into):
    """A macvlan link on the device's veth with mac, moved into the
    namespace of process `into` and given address."""
    in_device_ns("ip link add %s link d1 address %s type macvlan mode bridge; "
                 "ip link set %s netns %d" % (name, mac, name, into))
    subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % into, "sh", "-c",
                    "ip addr add %s/24 dev %s; ip link set %s up" % (address, name, name)],
                   check=True, capture_output=True)


def setUpModule():
    global TMP, NET, STATION_NS, OWN_NS
    TMP = tempfile.mkdtemp(prefix="qd-address-")
    os.chmod(TMP, 0o755)    # the tool runs as nobody too
    NET = Net(1, ["mac=%s,ip=10.20.1.2" % DEV1, "mac=%s,ip=10.20.1.32" % DEV2,
                  "mac=%s,ip=10.20.1.31" % DEV3], TMP, BIN)
    STATION_NS = HostNamespace()
    add_station("st31", STATION, "10.20.1.31", STATION_NS.holder.pid)
    # Device 2 answering for its own address (a namespace of its own, so
    # that the simulator does not hear each broadcast twice).
    OWN_NS = HostNamespace()
    add_station("own32", DEV2, "10.20.1.32", OWN_NS.holder.pid)
    for name, mac, first, last, mode, *also in (
            ("ev50", EVERY, "10.20.1.50", "10.20.1.59", "every", "10.20.1.1"),
            ("on60", ONCE, "10.20.1.60", "10.20.1.69", "once")):
        ns = HostNamespace()
        in_device_ns("ip link add %s link d1 address %s type macvlan mode bridge; "
                     "ip link set %s netns %d" % (name, mac, name, ns.holder.pid))
        ns.run("ip link set %s up" % name)
        proc = subprocess.Popen(ns.prefix() + [sys.executable, os.path.join(HERE, "arp_station.py"),
                                               name, mac, first, last, mode] + also,
                                stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        if not ready or proc.stdout.readline().strip() != "ready":
            raise RuntimeError("arp_station.py did not start")
        ANSWERERS.append((ns, proc))


def tearDownModule():
    NET.stop()
    STATION_NS.stop()
    OWN_NS.stop()
    for ns, proc in ANSWERERS:
        proc.terminate()
        proc.wait()
        ns.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def forget_neighbours():
    """Each case starts with a neighbour table that knows nothing."""
    subprocess.run(["ip", "neigh", "flush", "dev", "h1"], check=True)


def setups_since(mark):
    return [l for l in NET.received_since(mark) if " code=1 " in l]


def addressed(line):
    return line.split(" mac=", 1)[1].split()[0]


def with_password_since(mark):
    """The requests since mark that carried the password (to any device)."""
    return [l for l in NET.received_since(mark) if "supw=" in l]


class AddressInUse(unittest.TestCase):
    def setUp(self):
        self.restore()

    def restore(self):
        # Every device as the set-up made it, whatever a case before did.
        for mac, ip in ((DEV1, "10.20.1.2"), (DEV2, "10.20.1.32"), (DEV3, "10.20.1.31")):
            r = self.setup(mac, ip, "--no-address-check", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)

    def tool(self, *args, user=False, stdin=None):
        forget_neighbours()
        prefix = UNPRIVILEGED if user else []
        return subprocess.run(prefix + [os.path.join(BIN, "device-setup")] + list(args),
                              capture_output=True, text=True, timeout=90, input=stdin)

    def setup(self, mac, ip, *extra, user=False):
        return self.tool("--mac", mac, "--login", "super", "--pw", PASSWORD,
                         "--ipacp", "none", "--ip", ip, *extra, user=user)

    def check_note(self, r, user):
        # Said once, and only when the check was partial.
        self.assertEqual(r.stderr.count(PARTIAL), 1 if user else 0, r.stderr)

    def test_single_command_refuses_the_stations_address(self):
        for user in (False, True):
            with self.subTest(user=user):
                self.restore()
                mark = NET.mark()
                r = self.setup(DEV1, "10.20.1.31", "--json", user=user)
                self.assertEqual(r.returncode, 12, r.stderr)
                self.assertEqual(setups_since(mark), [])
                result = json.loads(r.stdout)
                self.assertEqual(result["error"], "address_in_use")
                self.assertEqual(result["holder"], STATION)
                self.assertEqual(result["address"], "10.20.1.31")
                self.assertEqual(result["interface"], "h1")
                self.assertFalse(result["ok"])
                self.assertIn("IP address 10.20.1.31 is in use by station %s on card h1."
                              % STATION, r.stderr)
                self.assertIn("Nothing was sent", r.stderr)
                # Nothing at all went to the device: no query first.
                self.assertEqual(with_password_since(mark), [])
                self.check_note(r, user)

                # The device reports that address itself: the station
                # holds it all the same.
                r = self.setup(DEV3, "10.20.1.31", "--json", user=user)
                self.assertEqual(r.returncode, 12, r.stderr)
                self.assertEqual(json.loads(r.stdout)["holder"], STATION)
                self.assertEqual(with_password_since(mark), [])

                # The same as text, without --json: any option for scripts.
                r = self.setup(DEV1, "10.20.1.31", "--timeout", "5", user=user)
                self.assertEqual(r.returncode, 12, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(STATION, r.stderr)
                self.assertEqual(setups_since(mark), [])

    def test_override_and_free_and_own_addresses_are_set(self):
        for user in (False, True):
            with self.subTest(user=user):
                self.restore()
                cases = [
                    # (device, address, extra options, why it may be set)
                    (DEV1, "10.20.1.31", ["--no-address-check"], "override"),
                    (DEV1, "10.20.1.77", [], "nobody holds it"),
                    (DEV2, "10.20.1.32", [], "the device itself answers"),
                    (DEV1, "10.20.1.2", ["--ipacp", "dhcp"], "not static"),
                ]
                for mac, ip, extra, why in cases:
                    mark = NET.mark()
                    r = self.setup(mac, ip, "--json", *extra, user=user)
                    self.assertEqual(r.returncode, 0, "%s: %s" % (why, r.stderr))
                    sent = setups_since(mark)
                    self.assertEqual([addressed(l) for l in sent], [mac], why)
                    self.assertNotIn("address_in_use", r.stdout)
                    if why != "override" and why != "not static":
                        self.check_note(r, user)

    def test_nine_options_alone_refuse_a_held_address_and_stay_otherwise(self):
        for user in (False, True):
            with self.subTest(user=user):
                self.restore()
                # A station holds it: one line, nothing sent, status 0.
                mark = NET.mark()
                r = self.setup(DEV1, "10.20.1.31", user=user)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith(
                    "IP address 10.20.1.31 is in use by station %s on card h1." % STATION),
                    r.stderr)
                self.assertTrue(lines[0].endswith("Nothing was sent."), r.stderr)
                self.assertEqual(NET.received_since(mark), [])

                # Nobody holds it, or the check cannot be made (an address
                # outside the card's subnet, which an ordinary user cannot
                # ask for): the output as it always was, byte for byte.
                for address in ("10.20.1.77", "10.99.0.5"):
                    mark = NET.mark()
                    r = self.setup(DEV1, address, user=user)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (0, "", "Device configured successfully.\n"), address)
                    self.assertEqual([addressed(l) for l in setups_since(mark)], [DEV1])
                r = self.tool("--mac", DEV1, "--login", "super", "--pw", PASSWORD,
                              "--ipacp", "dhcp", "--ip", "10.20.1.31", user=user)
                self.assertEqual((r.returncode, r.stderr),
                                 (0, "Device configured successfully.\n"))

    def test_a_claim_is_counted_only_when_repeated(self):
        # As root: the station that answered one probe of two is named and
        # does not stop the setup.
        self.restore()
        mark = NET.mark()
        r = self.setup(DEV1, "10.20.1.60", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Note: station %s answered one of the two probes for IP address"
                      " 10.20.1.60 on card h1" % ONCE, r.stderr)
        self.assertEqual([addressed(l) for l in setups_since(mark)], [DEV1])

    def test_a_station_answering_every_probe_blocks_but_is_not_confirmed(self):
        # It still stops the setup, and the message says why the claim
        # could not be confirmed: as root it claimed the host's own
        # address too (the control probe); in a batch, as an ordinary user
        # too, it claimed every row's address.
        self.restore()
        own = ("could not be confirmed: that station also answered for this host's own"
               " address 10.20.1.1")
        mark = NET.mark()
        r = self.setup(DEV1, "10.20.1.50", "--json")
        self.assertEqual(r.returncode, 12, r.stderr)
        self.assertEqual(json.loads(r.stdout)["holder"], EVERY)
        self.assertIn(own, r.stderr)
        rows = "".join("%s,super,%s,none,10.20.1.5%d\n" % (mac, PASSWORD, i)
                       for i, mac in enumerate((DEV1, DEV2, DEV3), start=1))
        for user, why in ((False, own), (True, "could not be confirmed: that station"
                                               " answered for 2 other addresses")):
            with self.subTest(user=user):
                r = self.tool("--batch", "-", "--json", user=user,
                              stdin="mac,login,pw,ipacp,ip\n" + rows)
                self.assertEqual(r.returncode, 10, r.stderr)
                lines = [json.loads(l) for l in r.stdout.splitlines() if '"target"' in l]
                self.assertEqual([l["error"] for l in lines], ["address_in_use"] * 3)
                for line in lines:
                    self.assertEqual(line["holder"], EVERY)
                    self.assertIn(why, line["message"])
        self.assertEqual(with_password_since(mark), [])

    def test_a_neighbour_entry_from_before_does_not_refuse(self):
        # An ordinary user: an entry the kernel held before the check (any
        # ARP request to the host leaves one) is told, not taken.
        self.restore()
        subprocess.run(["ip", "neigh", "flush", "dev", "h1"], check=True)
        subprocess.run(["ip", "neigh", "replace", "10.20.1.78", "lladdr",
                        "02:00:00:99:00:78", "dev", "h1", "nud", "stale"], check=True)
        mark = NET.mark()
        r = subprocess.run(UNPRIVILEGED + [os.path.join(BIN, "device-setup"), "--mac", DEV1,
                                           "--login", "super", "--pw", PASSWORD,
                                           "--ipacp", "none", "--ip", "10.20.1.78", "--json"],
                           capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Note: the kernel's neighbour table named station 02:00:00:99:00:78"
                      " for IP address 10.20.1.78 on card h1 before the check", r.stderr)
        self.assertEqual([addressed(l) for l in setups_since(mark)], [DEV1])

        # A station that answers the kernel's own request now is one
        # answer: refused, with a word that it is not confirmed.
        r = self.setup(DEV1, "10.20.1.61", "--json", user=True)
        self.assertEqual(r.returncode, 12, r.stderr)
        self.assertEqual(json.loads(r.stdout)["holder"], ONCE)
        self.assertIn("The claim could not be confirmed", r.stderr)

    def test_batch_row_is_refused_and_the_others_go_on(self):
        rows = ("mac,login,pw,ipacp,ip\n"
                "%s,super,%s,none,10.20.1.31\n"
                "%s,super,%s,none,10.20.1.32\n" % (DEV1, PASSWORD, DEV2, PASSWORD))
        for user in (False, True):
            with self.subTest(user=user):
                self.restore()
                mark = NET.mark()
                r = self.tool("--batch", "-", "--json", user=user, stdin=rows)
                self.assertEqual(r.returncode, 10, r.stderr)
                lines = [json.loads(l) for l in r.stdout.splitlines()]
                by_target = {l["target"]: l for l in lines if "target" in l}
                self.assertEqual(by_target[DEV1]["error"], "address_in_use")
                self.assertEqual(by_target[DEV1]["holder"], STATION)
                self.assertEqual(by_target[DEV1]["address"], "10.20.1.31")
                self.assertIn(STATION, by_target[DEV1]["message"])
                self.assertIn(by_target[DEV2]["result"], ("set", "unchanged"))
                # Nothing reached DEV1: not even the query before a setup.
                self.assertNotIn(DEV1, [addressed(l) for l in NET.received_since(mark)])
                self.check_note(r, user)

                r = self.tool("--batch", "-", "--json", "--no-address-check", user=user,
                              stdin=rows)
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                self.assertIn(DEV1, [addressed(l) for l in setups_since(mark)])
        
    def module(self, args, user):
        """Runs the collection's module as Ansible would, on this host."""
        forget_neighbours()
        return run_module(args, TMP, BIN, UNPRIVILEGED if user else [])

    def test_ansible_module_reports_the_holder(self):
        if ansible_missing():
            self.skipTest("Ansible is not installed")
        for user in (False, True):
            with self.subTest(user=user):
                self.restore()
                mark = NET.mark()
                task = {"target": DEV1, "login": "super", "password": PASSWORD,
                        "ipacp": "none", "ip": "10.20.1.31"}
                result = self.module(task, user)
                self.assertTrue(result.get("failed"), result)
                self.assertEqual(result["error"], "address_in_use")
                self.assertEqual(result["holder"], STATION)
                self.assertIn(STATION, result["msg"])
                self.assertEqual(setups_since(mark), [])

                result = self.module(dict(task, address_check=False), user)
                self.assertFalse(result.get("failed"), result)
                self.assertTrue(result["changed"])
                self.assertEqual([addressed(l) for l in setups_since(mark)], [DEV1])
        

def main():
    global BIN
    if os.geteuid() != 0:
        print("address_test.py: needs root (namespaces, setpriv)")
        sys.exit(77)
    enter_private_namespace("QD_ADDRESS_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
