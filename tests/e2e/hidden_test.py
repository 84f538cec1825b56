#!/usr/bin/env python3
"""device-setup on hosts that drop the devices' answers.

    hidden_test.py BIN_DIR [unittest arguments]

Four hosts, each a network namespace of its own with one card h<n>, and
behind each card a device namespace d<n> running device-sim:

    host      the host drops answers because                  device
    rp1       rp_filter=1 on h1; the device answers by         10.99.1.5/24,
              broadcast from a foreign subnet                  --reply-bcast
    martian   the device has no address and answers at layer   no address,
              2 from 0.0.0.0 to the request's source MAC       --wire d2
    rp2       rp_filter=2, no default route; the device        --wire d3
              answers at layer 2 from a foreign subnet         --wire-src 10.99.3.7
    firewall  nft: input policy drop, ct state established,    10.30.4.2/24
              related accept (the answer is a new flow)
    shipped   as a Fedora-like host ships: rp_filter=1, a       10.99.11.5/24,
              default route via the card (so the reverse path   --reply-bcast
              holds) and the firewall above, ending in a
              reject rule

With the wire path --diagnose asks the kernel about each answer the
socket did not get (the route lookup with the arrival card) and must
name that cause alone; without it the namespace's own counters speak.
Applying the fix offered, and only it, must list the device, and a fix
applied is not offered again.  A host whose device answers 1,500 times
at once fills the socket's queue.

As root the tool must list, query and set up each device (it reads the
answers on the wire).  As an ordinary user it cannot: --scan counts the
lost answers and --diagnose names the cause.  A further host has all of
it at once, and another lab beside them sends martian-source packets the
whole time, so that what the machine counts for every namespace runs
while the tests do.  The script makes all namespaces itself (it re-runs
itself under `unshare --net`); nothing leaves them.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from netlab import (HostNamespace, MartianNoise, Net,
                    enter_private_namespace, hold_port)

BIN = None
TMP = None
HOSTS = {}
NOISE = None

PASSWORD = "tovu"     # device-sim's default super user password (login "super")
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                "--inh-caps=-all"]

# Named as Debian's /etc/nftables.conf names its table, which the fix
# the tool offers adds to.
FIREWALL = """
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
  }
}
"""

# As a shipped firewall ends its input chain: with a rule that rejects
# what no rule before it accepted, so a rule added after it is never met.
SHIPPED_FIREWALL = FIREWALL.replace('iifname "lo" accept\n',
                                    'iifname "lo" accept\n    meta l4proto udp reject\n')

# name: (card number, device address or None, device-sim options, host set-up,
#        cause --diagnose names with the wire path, address the scan shows,
#        causes this namespace's counters show without it)
RP_OFF = ["echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter",
          "echo 0 > /proc/sys/net/ipv4/conf/h%(n)d/rp_filter"]
CASES = {
    "rp1": (1, "10.99.1.5/24", ["--reply-bcast"],
            ["echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter",
             "echo 1 > /proc/sys/net/ipv4/conf/h1/rp_filter"],
            "rp_filter", "10.99.1.5", ["rp_filter"]),
    "martian": (2, None, ["--wire", "d2"], RP_OFF,
                "martian", "0.0.0.0", ["martian_or_firewall"]),
    "rp2": (3, None, ["--wire", "d3", "--wire-src", "10.99.3.7"],
            ["echo 2 > /proc/sys/net/ipv4/conf/all/rp_filter",
             "echo 2 > /proc/sys/net/ipv4/conf/h3/rp_filter"],
            "rp_filter", "10.99.3.7", ["rp_filter"]),
    "firewall": (4, "10.30.4.2/24", [], RP_OFF + ["nft -f %(firewall)s"],
                 "firewall", "10.30.4.2", ["martian_or_firewall"]),
    "shipped": (11, "10.99.11.5/24", ["--reply-bcast"],
                ["echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter",
                 "echo 1 > /proc/sys/net/ipv4/conf/h11/rp_filter",
                 "ip route add default dev h11", "nft -f %(shipped)s"],
                "firewall", "10.99.11.5", ["martian_or_firewall"]),
}


class Host:
    """One host namespace with card h<n> and a device namespace behind it."""

    def __init__(self, name):
        (n, device_addr, sim_opts, self.setup, self.cause, self.address,
         self.counted) = CASES[name]
        self.n = n
        self.mac = "02:00:00:42:%02x:01" % (0x30 + n)
        self.ns = HostNamespace()
        # The default route lets a broadcast answer leave the device.
        self.net = Net(n, ["mac=%s,ip=10.30.%d.9" % (self.mac, n)], TMP, BIN,
                       extra=sim_opts, host=self.ns,
                       host_address="10.30.%d.1/24" % n,
                       device_address=device_addr, default_route=bool(device_addr))
        self.reset()

    def reset(self):
        """The host as it ships, again: its settings and firewall."""
        files = {}
        for name, ruleset in (("firewall", FIREWALL), ("shipped", SHIPPED_FIREWALL)):
            files[name] = os.path.join(TMP, name + ".nft")
            with open(files[name], "w") as f:
                f.write(ruleset)
        self.ns.run("nft flush ruleset; ip route flush exact 0.0.0.0/0")
        for command in self.setup:
            self.ns.run(command % dict(files, n=self.n))

    def tool(self, *args, user=False, raw=True):
        # raw=False: root without CAP_NET_RAW, so without the packet path.
        prefix = self.ns.prefix() + (UNPRIVILEGED if user else []) + \
            ([] if raw or user else ["setpriv", "--bounding-set=-net_raw"])
        return subprocess.run(prefix + [os.path.join(BIN, "device-setup")] + list(args),
                              capture_output=True, text=True, timeout=90)

    def user_finds_it(self):
        """Whether an ordinary user's scan lists the device, with nothing
        said of dropped answers."""
        r = self.tool("--scan", "--json", user=True)
        found = [json.loads(l).get("mac") for l in r.stdout.splitlines()]
        return found == [self.mac] and r.stderr == ""

    def received(self):
        return self.net.lines()

    def stop(self):
        self.net.stop()
        self.ns.stop()


def setUpModule():
    global TMP, NOISE
    TMP = tempfile.mkdtemp(prefix="qd-hidden-")
    os.chmod(TMP, 0o755)    # the tool runs as nobody too
    NOISE = MartianNoise()
    for name in CASES:
        HOSTS[name] = Host(name)


def tearDownModule():
    for host in HOSTS.values():
        host.stop()
    NOISE.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class AsRoot(unittest.TestCase):
    """The wire path: every host's device is found, queried and set up."""

    def test_scan_lists_the_hidden_device(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                r = host.tool("--scan", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                found = [json.loads(l) for l in r.stdout.splitlines()]
                self.assertEqual([o["mac"] for o in found], [host.mac], r.stdout)
                self.assertEqual(found[0]["interface"], "h%d" % host.n)
                self.assertEqual(found[0]["address"], host.address)
                # Nothing was lost to the scan: no "dropped" line, no warning.
                self.assertEqual(r.stderr, "")

    def test_query_reaches_the_device(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                r = host.tool("--mac", host.mac, "--login", "super", "--pw", PASSWORD)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn("IP address: 10.30.%d.9\n" % host.n, r.stdout)

    def test_setup_reaches_the_device(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                new_ip = "10.30.%d.77" % host.n
                r = host.tool("--mac", host.mac, "--login", "super", "--pw", PASSWORD,
                              "--ip", new_ip, "--json")
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                self.assertTrue(json.loads(r.stdout)["ok"], r.stdout)
                setups = [l for l in host.received() if " code=1 " in l]
                self.assertIn("ip=%s" % new_ip, setups[-1])
                # Back, for the other cases.
                host.tool("--mac", host.mac, "--login", "super", "--pw", PASSWORD,
                          "--ip", "10.30.%d.9" % host.n)

    def test_batch_reaches_the_device(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                rows = os.path.join(TMP, "%s-rows.csv" % name)
                with open(rows, "w") as f:
                    f.write("mac,login,pw,ip\n%s,super,%s,10.30.%d.78\n"
                            % (host.mac, PASSWORD, host.n))
                os.chmod(rows, 0o600)
                r = host.tool("--batch", rows, "--json", "--timeout", "3")
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                row = json.loads(r.stdout.splitlines()[0])
                self.assertEqual((row["result"], row["config"]["ip"]),
                                 ("set", "10.30.%d.78" % host.n), r.stdout)
                # Back, for the other cases.
                host.tool("--mac", host.mac, "--login", "super", "--pw", PASSWORD,
                          "--ip", "10.30.%d.9" % host.n)

    def test_diagnose_names_the_kernels_cause_alone(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                r = host.tool("--diagnose", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                report = json.loads(r.stdout)
                self.assertTrue(report["wire"]["receive"])
                self.assertEqual(report["scan"]["found"], 1)
                hidden = report["scan"]["hidden"]
                self.assertEqual([(h["mac"], h["cause"]) for h in hidden],
                                 [(host.mac, host.cause)], r.stdout)
                # What the kernel answered, for that very datagram.
                self.assertEqual(hidden[0]["address"], host.address)
                self.assertEqual(hidden[0]["verdict"] in ("local", "broadcast"),
                                 host.cause == "firewall", r.stdout)
                causes = report["scan"]["hidden_causes"]
                self.assertEqual([(c["cause"], c["count"], c["devices"], c["interfaces"])
                                  for c in causes],
                                 [(host.cause, 1, [host.mac], ["h%d" % host.n])], r.stdout)
                card = report["cards"][0]
                self.assertEqual(card["name"], "h%d" % host.n)
                self.assertTrue(card["up"] and card["carrier"] and card["broadcast"])
                # rp_filter is blamed where the route lookup failed by it,
                # not where it is merely on (the shipped host has it on).
                self.assertEqual(card["rp_filter_hid_devices"], host.cause == "rp_filter")

                text = host.tool("--diagnose").stdout
                lines = text.splitlines()
                self.assertIn("[ok] scan: 1 device answered (1 of them only on the wire)",
                              lines)
                found = [l for l in lines if "found only through the wire" in l]
                self.assertEqual(len(found), 1, text)
                self.assertTrue(found[0].startswith(
                    "[ok] 1 device found only through the wire (h%d): " % host.n), text)
                self.assertEqual("sysctl" in text, host.cause == "rp_filter", text)
                self.assertEqual("nft insert rule" in text, host.cause == "firewall", text)
                rp = [l for l in lines if ": rp_filter " in l]
                self.assertEqual(rp[0].startswith("[!!]"), host.cause == "rp_filter", text)
                # It has the wire path: told so, not told to get it.
                for advice in ("CAP_NET_RAW", "setcap", "device-setup-wire", "Fix:"):
                    self.assertNotIn(advice, text)
                # Each device under its cause only when asked.
                self.assertNotIn(host.mac, text)
                verbose = host.tool("--diagnose", "--verbose").stdout.splitlines()
                at = verbose.index(found[0])
                self.assertTrue(verbose[at + 1].startswith(
                    "     %s on h%d, from %s to " % (host.mac, host.n, host.address)),
                    verbose)
                self.assertIn("; route lookup: " + hidden[0]["verdict"], verbose[at + 1])

    def test_the_fix_offered_lists_the_device_and_is_not_offered_again(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                self.addCleanup(host.reset)
                self.assertFalse(host.user_finds_it())
                report = json.loads(host.tool("--diagnose", "--json").stdout)
                fixes = [c.get("fix") for c in report["scan"]["hidden_causes"]]
                if host.cause == "martian":
                    # No setting admits it: none is offered.
                    self.assertEqual(fixes, [None], report)
                    continue
                self.assertEqual(len(fixes), 1, report)
                host.ns.run(fixes[0])
                self.assertTrue(host.user_finds_it())
                report = json.loads(host.tool("--diagnose", "--json").stdout)
                self.assertEqual((report["scan"]["hidden"], report["scan"]["hidden_causes"]),
                                 ([], []), report)
                text = host.tool("--diagnose").stdout
                self.assertNotIn(fixes[0], text)
                self.assertNotIn("[!!] h%d: rp_filter" % host.n, text)
                host.reset()


class AsOrdinaryUser(unittest.TestCase):
    """No wire path: the tool says why it sees nothing."""

    def test_scan_counts_the_answer_and_says_where_it_listened(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                r = host.tool("--scan", "--json", user=True)
                # nothing listed: the status of a scan that finds nothing
                self.assertEqual(r.returncode, 3, r.stderr)
                dropped = json.loads(r.stdout)["dropped"]
                # This namespace's counters, whatever other labs drop.
                self.assertEqual((dropped["count"], [c["cause"] for c in dropped["causes"]],
                                  [c["count"] for c in dropped["causes"]]),
                                 (1, host.counted, [1]), r.stdout)
                self.assertTrue(dropped["estimate"])
                r = host.tool("--scan", user=True)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertTrue(lines[0].startswith(
                    "1 answer was dropped by this host (an estimate from this"
                    " namespace's counters): 1 "), lines[0])
                self.assertIn("ask an administrator to run setcap cap_net_raw+ep", lines[0])
                # The reverse-path filter's setting only where it dropped one.
                self.assertEqual("sysctl" in lines[0], host.counted == ["rp_filter"],
                                 lines[0])
                self.assertNotIn("nft", lines[0])
                # Never "no device answered" after answers were dropped.
                self.assertTrue(lines[1].startswith(
                    "No answer reached device-setup (on h%d;" % host.n), lines[1])
                self.assertNotIn("Check that the devices are on", r.stderr)
                # The request did reach the device: it is the answer that
                # the host dropped.
                self.assertTrue(host.received())

    def test_diagnose_says_what_it_counted_and_could_not_check(self):
        for name, host in HOSTS.items():
            with self.subTest(host=name):
                r = host.tool("--diagnose", "--json", user=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                report = json.loads(r.stdout)
                self.assertFalse(report["wire"]["receive"])
                self.assertIn("setcap cap_net_raw+ep", report["wire"]["fix"])
                scan = report["scan"]
                self.assertEqual(scan["found"], 0)
                self.assertEqual([(c["cause"], c["count"], c["estimate"])
                                  for c in scan["causes"]],
                                 [(c, 1, True) for c in host.counted], r.stdout)
                self.assertFalse(scan["dropped"]["martian_machine_wide"])
                self.assertTrue(scan["unchecked"], r.stdout)
                text = host.tool("--diagnose", user=True).stdout
                self.assertIn("Fix for all of them: ask an administrator to run setcap",
                              text)
                self.assertIn("(an estimate: this namespace's counters", text)
                self.assertIn("[!!] not checked without the wire path: which device", text)
                self.assertIn("[!!] scan: 0 devices' answers reached this program", text)
                self.assertNotIn("devices answered", text)
                rp = [l for l in text.splitlines() if ": rp_filter " in l]
                self.assertEqual(len(rp), 1, text)
                self.assertEqual(rp[0].startswith("[!!]"), host.counted == ["rp_filter"],
                                 text)


class SeveralCards(unittest.TestCase):
    """One host with three cards as shipped: rp_filter 1 on every card, the
    firewall above, and h7 without an address.  Behind h5 an ordinary
    device, behind h6 one answering by broadcast from a foreign subnet,
    behind h7 one without an address answering at layer 2.  Before
    anything with a password goes out, the tool must find each device's
    card, and the password must reach that card alone."""

    @classmethod
    def setUpClass(cls):
        cls.ns = HostNamespace()
        cls.macs = {n: "02:00:00:42:%02x:01" % (0x30 + n) for n in (5, 6, 7)}
        cls.nets = {
            5: Net(5, ["mac=%s,ip=10.20.5.2" % cls.macs[5]], TMP, BIN, host=cls.ns),
            6: Net(6, ["mac=%s,ip=10.99.6.5" % cls.macs[6]], TMP, BIN, host=cls.ns,
                   extra=["--reply-bcast"], device_address="10.99.6.5/24",
                   default_route=True),
            7: Net(7, ["mac=%s,ip=0.0.0.0" % cls.macs[7]], TMP, BIN, host=cls.ns,
                   extra=["--wire", "d7"], device_address=None),
        }
        cls.ns.run("ip addr flush dev h7")
        for conf in ("all", "h5", "h6", "h7"):
            cls.ns.run("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter" % conf)
        cls.ns.run("nft -f " + os.path.join(TMP, "firewall.nft"))

    @classmethod
    def tearDownClass(cls):
        for net in cls.nets.values():
            net.stop()
        cls.ns.stop()

    def tool(self, *args):
        return subprocess.run(self.ns.prefix() + [os.path.join(BIN, "device-setup")]
                              + list(args), capture_output=True, text=True, timeout=90)

    def credentialed_since(self, marks):
        return {n: [l for l in net.received_since(marks[n]) if "supw=" in l]
                for n, net in self.nets.items()}

    def test_query_goes_to_the_devices_card_alone(self):
        for n, mac in self.macs.items():
            with self.subTest(card="h%d" % n):
                marks = {k: net.mark() for k, net in self.nets.items()}
                r = self.tool("--mac", mac, "--login", "super", "--pw", PASSWORD,
                              "--json", "--timeout", "5")
                self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
                self.assertEqual(json.loads(r.stdout)["interface"], "h%d" % n)
                sent = self.credentialed_since(marks)
                self.assertEqual([k for k in sent if sent[k]], [n], sent)

    def test_batch_locates_every_row(self):
        rows = os.path.join(TMP, "cards-rows.csv")
        with open(rows, "w") as f:
            f.write("mac,login,pw\n")
            for mac in self.macs.values():
                f.write("%s,super,%s\n" % (mac, PASSWORD))
        os.chmod(rows, 0o600)
        marks = {k: net.mark() for k, net in self.nets.items()}
        r = self.tool("--batch", rows, "--dry-run", "--json", "--timeout", "5")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        # rows are reported as they finish
        found = sorted((json.loads(l) for l in r.stdout.splitlines()[:-1]),
                       key=lambda o: o["row"])
        self.assertEqual([(o["mac"], o["interface"], o["result"]) for o in found],
                         [(mac, "h%d" % n, "unchanged") for n, mac in self.macs.items()])
        sent = self.credentialed_since(marks)
        self.assertEqual({k: len(v) for k, v in sent.items()}, {5: 1, 6: 1, 7: 1}, sent)


class Combined(unittest.TestCase):
    """One host with all of it, as an ordinary user meets it: rp_filter 1
    everywhere, the firewall above, and three cards: behind h8 a device
    in the card's subnet (the firewall drops its answer), behind h9 two
    devices of a foreign subnet answering by broadcast (the reverse-path
    filter drops them), behind h10 a device without an address (a martian
    source).  The ordinary user runs a copy of the program, so that the
    fix the tool names (setcap on that copy) can be applied."""

    @classmethod
    def setUpClass(cls):
        cls.ns = HostNamespace()
        mac = lambda n, k: "02:00:00:43:%02x:%02x" % (n, k)
        cls.expected = {mac(8, 1): "firewall", mac(9, 1): "rp_filter",
                        mac(9, 2): "rp_filter", mac(10, 1): "martian"}
        cls.nets = [
            Net(8, ["mac=%s,ip=10.20.8.2" % mac(8, 1)], TMP, BIN, host=cls.ns),
            Net(9, ["mac=%s,ip=10.99.9.5" % mac(9, 1), "mac=%s,ip=10.99.9.6" % mac(9, 2)],
                TMP, BIN, host=cls.ns, extra=["--reply-bcast"],
                device_address="10.99.9.5/24", default_route=True),
            Net(10, ["mac=%s,ip=0.0.0.0" % mac(10, 1)], TMP, BIN, host=cls.ns,
                extra=["--wire", "d10"], device_address=None),
        ]
        for conf in ("all", "h8", "h9", "h10"):
            cls.ns.run("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter" % conf)
        cls.ns.run("nft -f " + os.path.join(TMP, "firewall.nft"))
        cls.program = os.path.join(TMP, "combined", "device-setup")
        os.makedirs(os.path.dirname(cls.program))
        os.chmod(os.path.dirname(cls.program), 0o755)
        shutil.copy2(os.path.join(BIN, "device-setup"), cls.program)
        os.chmod(cls.program, 0o755)

    @classmethod
    def tearDownClass(cls):
        for net in cls.nets:
            net.stop()
        cls.ns.stop()

    def tool(self, *args, user=True):
        return subprocess.run(self.ns.prefix() + (UNPRIVILEGED if user else [])
                              + [self.program] + list(args),
                              capture_output=True, text=True, timeout=90)

    def scan(self):
        r = self.tool("--scan", "--json")
        objects = [json.loads(l) for l in r.stdout.splitlines()]
        found = sorted(o["mac"] for o in objects if "mac" in o)
        dropped = [o["dropped"] for o in objects if "dropped" in o]
        return r, found, dropped[0] if dropped else None

    def reset(self):
        """The host as it ships, again."""
        for conf in ("all", "h8", "h9", "h10"):
            self.ns.run("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter" % conf)
        self.ns.run("nft flush ruleset; nft -f " + os.path.join(TMP, "firewall.nft"))

    def test_a_root_is_told_it_has_the_wire_path(self):
        r = self.tool("--diagnose", "--json", user=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(report["scan"]["found"], 4, r.stdout)
        self.assertEqual({h["mac"]: h["cause"] for h in report["scan"]["hidden"]},
                         self.expected, r.stdout)
        # In the order an answer meets them, one each.
        self.assertEqual([(c["cause"], c["count"], c["interfaces"])
                          for c in report["scan"]["hidden_causes"]],
                         [("martian", 1, ["h10"]), ("rp_filter", 2, ["h9"]),
                          ("firewall", 1, ["h8"])], r.stdout)
        self.assertNotIn("fix", report["wire"])
        text = self.tool("--diagnose", user=False).stdout
        self.assertIn("[ok] scan: 4 devices answered (4 of them only on the wire)", text)
        self.assertEqual(len([l for l in text.splitlines()
                              if "found only through the wire" in l]), 3, text)
        self.assertIn("[ok] 2 devices found only through the wire (h9): ", text)
        # The filter is on everywhere but hid devices on h9 alone.
        self.assertIn("[ok] h8: rp_filter 1", text)
        self.assertIn("[!!] h9: rp_filter 1", text)
        for advice in ("CAP_NET_RAW", "setcap", "device-setup-wire", "Fix:"):
            self.assertNotIn(advice, text)

    def test_b_root_follows_the_advice_in_order(self):
        """Each setting offered, in order, changes what the kernel does;
        then an ordinary user's scan lists every device with an address."""
        self.addCleanup(self.reset)
        applied = []
        for _ in range(4):
            report = json.loads(self.tool("--diagnose", "--json", user=False).stdout)
            causes = {c["cause"]: c for c in report["scan"]["hidden_causes"]}
            fixes = [c for c in report["scan"]["hidden_causes"] if "fix" in c]
            if applied:
                # The cause the last fix was for holds no device of its own
                # any more.
                last_cause, last_devices = applied[-1][1:]
                self.assertFalse(set(last_devices) &
                                 set(causes.get(last_cause, {}).get("devices", [])),
                                 report)
            if not fixes:
                break
            self.assertNotIn(fixes[0]["fix"], [a[0] for a in applied], report)
            self.ns.run(fixes[0]["fix"])
            applied.append((fixes[0]["fix"], fixes[0]["cause"], fixes[0]["devices"]))
        # The reverse-path setting for h9 alone, then the firewall's rule
        # (the devices of h9 meet it next).
        self.assertEqual([a[1] for a in applied], ["rp_filter", "firewall"], applied)
        self.assertEqual(applied[0][0], "sysctl -w net.ipv4.conf.all.rp_filter=0"
                                        " net.ipv4.conf.h9.rp_filter=0")
        self.assertEqual(list(causes), ["martian"])
        r, found, dropped = self.scan()
        self.assertEqual(found, sorted(m for m, c in self.expected.items()
                                       if c != "martian"), r.stdout + r.stderr)
        self.assertEqual(dropped["count"], 1, r.stdout)

    def test_c_user_follows_the_advice_to_every_device(self):
        r, found, dropped = self.scan()
        self.assertEqual((r.returncode, found), (3, []), r.stderr)
        # Every hidden answer counted, by what this namespace counts.
        self.assertEqual(dropped["count"], 4, r.stdout)
        words = [(c["cause"], c["count"]) for c in dropped["causes"]]
        self.assertEqual(words, [("rp_filter", 2), ("martian_or_firewall", 2)], r.stdout)
        line = r.stderr.splitlines()[0]
        self.assertTrue(line.startswith("4 answers were dropped by this host (an estimate"
                                        " from this namespace's counters): 2 by the"
                                        " reverse-path filter, 2 as a martian source"), line)
        listened = r.stderr.splitlines()[1]
        self.assertTrue(listened.startswith("No answer reached device-setup (on "), listened)
        for card in ("h8", "h9", "h10"):
            self.assertIn(card, listened)

        r = self.tool("--diagnose", "--json")
        report = json.loads(r.stdout)
        steps = report["scan"]["causes"]
        self.assertEqual([(s["cause"], s["count"]) for s in steps], words, r.stdout)
        self.assertEqual({c["name"]: c["rp_filter_hid_devices"] for c in report["cards"]},
                         {"h8": True, "h9": True, "h10": True}, r.stdout)
        wire_fix = report["wire"]["fix"]
        self.assertEqual(wire_fix, "setcap cap_net_raw+ep " + self.program)
        # No firewall rule offered: the counters cannot say a firewall
        # dropped anything.  And the fix for all is the wire path alone:
        # no setting admits what the counters cannot tell apart.
        self.assertNotIn("nft", r.stdout)
        self.assertEqual(report["scan"]["fix"], "ask an administrator to run " + wire_fix +
                         ", which receives them all on the wire", r.stdout)

        # The reverse-path setting, for its own cause: the kernel no longer
        # refuses those answers by the reverse path, and the setting is not
        # offered again; the firewall takes them next, which the counters
        # show as what passed the filter and reached no socket.
        for step in steps:
            if step["fix"] != wire_fix:
                self.ns.run(step["fix"])
        r, found, dropped = self.scan()
        self.assertEqual(found, [], r.stdout + r.stderr)
        self.assertEqual([(c["cause"], c["count"]) for c in dropped["causes"]],
                         [("martian_or_firewall", 4)], r.stdout)
        self.assertNotIn("sysctl", r.stdout + r.stderr)
        # The last one, the wire path: all of them.
        if subprocess.run(["setcap"] + wire_fix.split()[1:], capture_output=True).returncode:
            self.skipTest("setcap cannot mark a file here")
        r, found, dropped = self.scan()
        self.assertEqual((r.returncode, found, dropped),
                         (0, sorted(self.expected), None), r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")


class FullQueue(unittest.TestCase):
    """A host whose device side answers a scan 20,000 times at once
    (burst_sender), more than the socket queue a stock host gives a
    program without CAP_NET_ADMIN holds (libsmallqueue.so holds the
    program to it, whatever this machine's limit): the socket's own count
    says how many it dropped, and the wire path hears them all."""

    COUNT = 20000

    @classmethod
    def setUpClass(cls):
        cls.ns = HostNamespace()
        cls.net = Net(12, [], TMP, BIN, host=cls.ns,
                      program="{bin}/burst_sender %d {ready}" % cls.COUNT)
        cls.preload = os.path.join(TMP, "libsmallqueue.so")
        shutil.copy2(os.path.join(BIN, "libsmallqueue.so"), cls.preload)
        os.chmod(cls.preload, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        cls.ns.stop()

    def tool(self, prefix, *args):
        return subprocess.run(self.ns.prefix() + prefix +
                              [os.path.join(BIN, "device-setup")] + list(args),
                              capture_output=True, text=True, timeout=90,
                              env=self.preload_env())

    def preload_env(self):
        # A sanitizer build wants its runtime first: the preload comes
        # before it here, which it allows when told.
        asan = os.environ.get("ASAN_OPTIONS", "")
        return dict(os.environ, LD_PRELOAD=self.preload,
                    ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")

    def test_an_ordinary_user_is_told_the_queue_dropped_them(self):
        r = self.tool(UNPRIVILEGED, "--scan", "--json")
        objects = [json.loads(l) for l in r.stdout.splitlines()]
        listed = [o for o in objects if "mac" in o]
        dropped = [o["dropped"] for o in objects if "dropped" in o]
        if not dropped:
            self.skipTest("the queue held all %d answers here" % self.COUNT)
        # Exactly what the socket counted, and only that.
        self.assertEqual([c["cause"] for c in dropped[0]["causes"]], ["socket_overflow"],
                         dropped)
        self.assertEqual(len(listed) + dropped[0]["count"], self.COUNT, dropped)
        self.assertFalse(dropped[0]["estimate"])
        self.assertIn("setcap cap_net_raw+ep", dropped[0]["fix"])
        self.assertIn("for want of room in the receive queue", r.stderr)

    def test_the_wire_path_names_the_queue_for_what_it_heard(self):
        # Root without CAP_NET_ADMIN: the queue an ordinary program gets,
        # and the packet path.
        r = self.tool(["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"],
                      "--diagnose", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        scan = json.loads(r.stdout)["scan"]
        overflow = scan["dropped"]["socket_overflow"]
        if overflow == 0:
            self.skipTest("the queue held all %d answers here" % self.COUNT)
        # Every answer heard, but what the ring too had no room for.
        self.assertLessEqual(scan["found"], self.COUNT)
        self.assertGreaterEqual(scan["found"] + scan["dropped"]["ring"], self.COUNT,
                                scan["dropped"])
        causes = [(c["cause"], c.get("fix")) for c in scan["hidden_causes"]]
        self.assertEqual(causes, [("socket_overflow", None)], causes)
        self.assertLessEqual(scan["hidden_causes"][0]["count"], overflow)
        self.assertNotIn("nft", r.stdout)
        self.assertNotIn("sysctl", r.stdout)


class Port(unittest.TestCase):
    """Port 25832 held by another program, without the wire path to go
    round it: the holder is named as far as the user may know it, and
    --port-wait waits for it."""

    def hold(self, seconds=60):
        host = HOSTS["firewall"]
        holder = hold_port(host.ns.prefix(), seconds)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        return host, holder

    def test_diagnose_names_the_holder_of_the_port(self):
        host, holder = self.hold()
        r = host.tool("--diagnose", "--json", raw=False)
        # Without the packet path the port could not be bound: status 1,
        # as for any start-up failure.
        self.assertEqual(r.returncode, 1)
        self.assertIn("bind() failed", r.stderr)
        report = json.loads(r.stdout)
        self.assertFalse(report["port"]["held_by_this_program"])
        self.assertIn({"pid": holder.pid, "command": "python3", "user": "root"},
                      report["port"]["holders"])
        text = host.tool("--diagnose", raw=False).stdout
        self.assertIn("taken by python3 (user root, PID %d)" % holder.pid, text)
        # With it the run goes on without the port, and names the holder.
        r = host.tool("--diagnose", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertTrue(report["port"]["without_port"])
        self.assertIn({"pid": holder.pid, "command": "python3", "user": "root"},
                      report["port"]["holders"])
        self.assertIn("taken by python3 (user root, PID %d); this run goes on without it"
                      % holder.pid, host.tool("--diagnose").stdout)

    def test_taken_port_names_the_holder(self):
        host, holder = self.hold()
        cases = [
            # (who runs it, arguments, the line's end)
            (False, ["--scan"], "taken by python3 (user root, PID %d)." % holder.pid),
            (True, ["--scan"], "taken by a process of another user (root)."),
        ]
        for user, args, said in cases:
            with self.subTest(user=user, args=args):
                r = host.tool(*args, user=user, raw=False)
                self.assertEqual(r.returncode, 1)
                last = r.stderr.splitlines()[-1]
                self.assertEqual(last, "UDP port 25832 is " + said +
                                 "  Let it end, or wait for the port with"
                                 " --port-wait SECONDS.", r.stderr)
        # The nine device options alone: the log lines only, as ever.
        r = host.tool("--mac", host.mac, "--login", "super", "--pw", PASSWORD, raw=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("qd_setup_proto_init() failed.", r.stderr)
        self.assertNotIn("UDP port", r.stderr)

    def test_port_wait(self):
        host, _ = self.hold(seconds=1.5)
        # Without the packet path (with it the run would not wait: it goes
        # on without the port), where this host's firewall hides the
        # device: the run gets the port and scans, and finds nothing.
        r = host.tool("--scan", "--json", "--port-wait", "20", raw=False)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("UDP port 25832 is taken by python3", r.stderr)
        self.assertIn("waiting up to 20 s for it.", r.stderr)
        self.assertIn("No answer reached device-setup (on h4", r.stderr)

        host, _ = self.hold()
        r = host.tool("--scan", "--port-wait", "0.5", raw=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("UDP port 25832 is still taken after 0.5 s by python3",
                      r.stderr.splitlines()[-1])
        # read strictly: what strtod would take is no wait anyone means,
        # and one finer than a microsecond cannot be kept
        for bad in ("0", "-1", "soon", "0x10", " 3", "1e3", "1e-9", "0.0000001"):
            with self.subTest(value=bad):
                r = host.tool("--scan", "--port-wait", bad, raw=False)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, 'Invalid value "%s" for --port-wait.\n' % bad)
        r = host.tool("--scan", "--port-wait", "0,5", raw=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr, 'Invalid value "0,5" for --port-wait (write a dot: 0.5).\n')


def main():
    global BIN
    if os.geteuid() != 0:
        print("hidden_test.py: needs root (namespaces, nft, setpriv)")
        sys.exit(77)
    enter_private_namespace("QD_HIDDEN_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
