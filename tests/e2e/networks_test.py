#!/usr/bin/env python3
"""device-setup on a host with three network cards and no default route.

    networks_test.py BIN_DIR [unittest arguments]

The script makes its own network namespace (it re-runs itself under
`unshare --net`) and, inside it, three device namespaces joined to it by
veth pairs h1-d1, h2-d2, h3-d3 on the subnets 10.20.1.0/24 ..
10.20.3.0/24.  The host side has loopback and the three cards and no
route besides the three subnets.  Every device namespace runs device-sim.
Nothing leaves these namespaces.

Also the options for scripts: JSON Lines read back with the json module,
every exit status of the table, password files and the prompt on a
pseudo-terminal, --verify.
"""
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from netlab import (Net, Window as WindowRun, enter_private_namespace, json_lines, params,
                    window_unavailable)

BIN = None
NETS = {}          # 1..3 -> Net
TMP = None

PASSWORD = "tovu"   # device-sim's default super user password (login "super")

# Devices per network: the scan lists those that answer a scan with code 0.
DEVICES = {
    1: ["mac=02:00:00:45:01:01,bn=", "mac=02:00:00:42:01:02,ip=10.20.1.12"],
    2: ["mac=02:00:00:43:02:01,bn=Merlin 2", "mac=02:00:00:42:02:09,keep=ip,ip=10.20.2.9",
        "mac=02:00:00:42:02:0a"],
    3: ["mac=02:00:00:44:03:01,bn=,ip=10.20.3.31", "mac=02:00:00:42:03:02,code=2",
        "mac=02:00:00:42:03:03,code=7", "mac=02:00:00:42:03:04,silent",
        "mac=02:00:00:42:03:05"],
}
LISTED = {
    1: ["02:00:00:45:01:01", "02:00:00:42:01:02"],
    2: ["02:00:00:43:02:01", "02:00:00:42:02:09", "02:00:00:42:02:0a"],
    3: ["02:00:00:44:03:01", "02:00:00:42:03:05"],
}
# --scan also lists the devices that answer it with an error code, with
# that code (the window does not).
REFUSING = {"02:00:00:42:03:02": 2, "02:00:00:42:03:03": 7}
SCANNED = {1: LISTED[1], 2: LISTED[2], 3: LISTED[3] + sorted(REFUSING)}


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="qd-nets-")
    for n, specs in DEVICES.items():
        NETS[n] = Net(n, specs, TMP, BIN)


def tearDownModule():
    for net in NETS.values():
        net.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def tool_path():
    # QD_NETWORKS_TOOL runs the cases against another build of the tool
    # (an older one, to see what it did on this host).
    return os.environ.get("QD_NETWORKS_TOOL") or os.path.join(BIN, "device-setup")


def tool(*args, stdin=None, timeout=60):
    return subprocess.run([tool_path()] + list(args),
                          input=stdin, capture_output=True, text=True,
                          timeout=timeout)


def marks():
    return {n: net.mark() for n, net in NETS.items()}


def received(since):
    # The simulators log what they receive in their own time: let those
    # that got a datagram together with the one that answered catch up.
    time.sleep(0.3)
    return {n: NETS[n].received_since(m) for n, m in since.items()}


def run_on_terminal(args, answers=()):
    """Runs the tool on a new pseudo-terminal, typing each answer after
    the prompt before it; returns (status, everything the terminal
    showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(tool_path(), [tool_path()] + args)
    shown = b""
    pending = list(answers)
    deadline = time.time() + 30
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if pending and shown.rstrip().endswith(pending[0][0].encode()):
                os.write(fd, (pending.pop(0)[1] + "\n").encode())
    else:
        os.kill(pid, signal.SIGKILL)   # stuck: fail, do not hang
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


class Routing(unittest.TestCase):
    def test_no_default_route(self):
        # The situation the tool must cope with: a broadcast without an
        # interface of its own has no way out.
        routes = subprocess.run(["ip", "route"], capture_output=True,
                                text=True).stdout
        self.assertNotIn("default", routes)


class Scan(unittest.TestCase):
    def test_lists_every_device_once_with_its_card(self):
        r = tool("--scan", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        found = json_lines(r.stdout)
        self.assertEqual(sorted(o["mac"] for o in found),
                         sorted(m for n in SCANNED for m in SCANNED[n]))
        for o in found:
            self.assertEqual(o.get("code"), REFUSING.get(o["mac"]))
            n = next(n for n in SCANNED if o["mac"] in SCANNED[n])
            self.assertEqual(o["interface"], "h%d" % n)
            self.assertEqual(o["address"], "10.20.%d.2" % n)
            self.assertEqual(o["kind"], "network")
            self.assertEqual(o["target"], o["mac"])
        types = {o["mac"]: o["type"] for o in found}
        # bn when the answer has one, else the MAC rule.
        self.assertEqual(types["02:00:00:45:01:01"], "KX-8/KX-16")
        self.assertEqual(types["02:00:00:43:02:01"], "Merlin 2")
        self.assertEqual(types["02:00:00:42:01:02"], "Kestrel")

    def test_text_lines_one_per_device(self):
        r = tool("--scan")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split("\t") for line in r.stdout.splitlines()]
        self.assertIn(["02:00:00:43:02:01", "h2", "10.20.2.2", "Merlin 2"], rows)
        self.assertIn(["02:00:00:44:03:01", "h3", "10.20.3.2", "Norvik RC"], rows)
        self.assertIn(["02:00:00:42:03:03", "h3", "10.20.3.2", "Kestrel", "code 7"], rows)
        self.assertEqual(len(rows), sum(len(v) for v in SCANNED.values()))

    def test_nothing_answering_is_said_and_has_its_status(self):
        for args in (["--scan"], ["--scan", "--json"]):
            with self.subTest(args=args):
                r = tool(*args, "--interface", "lo")
                self.assertEqual((r.returncode, r.stdout), (3, ""))
                self.assertIn("No device answered the scan (on lo;", r.stderr)

    def test_one_datagram_per_card_same_sequence(self):
        before = marks()
        tool("--scan")
        got = received(before)
        seqs = set()
        for n in NETS:
            self.assertEqual(len(got[n]), 1, got[n])
            self.assertIn("src=10.20.%d.1:25832" % n, got[n][0])
            self.assertIn("code=2", got[n][0])
            seqs.add([f for f in got[n][0].split() if f.startswith("seq=")][0])
        self.assertEqual(len(seqs), 1)

    def test_interface_limits_the_scan(self):
        cases = [
            (["h2"], SCANNED[2]),
            (["h1", "h3"], SCANNED[1] + SCANNED[3]),
            (["h3", "h3"], SCANNED[3]),
        ]
        for names, want in cases:
            with self.subTest(names=names):
                args = ["--scan", "--json"]
                for name in names:
                    args += ["--interface", name]
                before = marks()
                r = tool(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(o["mac"] for o in json_lines(r.stdout)),
                                 sorted(want))
                got = received(before)
                for n in NETS:
                    self.assertEqual(len(got[n]), 1 if "h%d" % n in names else 0)


class Requests(unittest.TestCase):
    def test_query_reaches_the_third_card_and_only_it_gets_credentials(self):
        before = marks()
        # The nine options alone: the output is the same as ever.
        r = tool("--mac", "02:00:00:44:03:01", "--login", "super", "--pw", PASSWORD)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "IP auto configuration: none\n"
                                   "IP address: 10.20.3.31\n"
                                   "Subnet mask: 255.255.0.0\n"
                                   "Gateway: 10.1.0.254\n")
        got = received(before)
        for n in NETS:
            # The discovery that finds the card went everywhere, addressed
            # to the device and without credentials ...
            self.assertIn("mac=02:00:00:44:03:01 code=2", got[n][0])
            self.assertIn("params=[]", got[n][0])
        # ... and the query with the password went out on h3 alone.
        self.assertEqual(len(got[1]), 1)
        self.assertEqual(len(got[2]), 1)
        self.assertEqual(len(got[3]), 2)
        self.assertIn("code=0", got[3][1])
        self.assertEqual(params(got[3][1])["supw"], PASSWORD)

    def test_interface_limits_requests(self):
        before = marks()
        r = tool("--mac", "02:00:00:44:03:01", "--login", "super", "--pw", PASSWORD,
                 "--interface", "h1", "--json", "--timeout", "1")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(json_lines(r.stdout)[0]["error"], "no_answer")
        # One card in use: one datagram goes out on it, and nowhere else:
        # the query itself, or where the tool reads the wire (root), the
        # discovery that asks for the device's Ethernet address first -
        # which nobody answers there, so the password never leaves.
        got = received(before)
        self.assertEqual([len(got[n]) for n in (1, 2, 3)], [1, 0, 0])
        if os.geteuid() == 0:
            self.assertIn("code=2", got[1][0])
            self.assertIn("params=[]", got[1][0])
        else:
            self.assertIn("code=0", got[1][0])
        before = marks()
        r = tool("--mac", "02:00:00:44:03:01", "--login", "super", "--pw", PASSWORD,
                 "--interface", "h3", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json_lines(r.stdout)[0]["interface"], "h3")
        got = received(before)
        # On h3 alone: the query, after its discovery where the wire is read.
        self.assertEqual([len(got[n]) for n in (1, 2, 3)],
                         [0, 0, 2 if os.geteuid() == 0 else 1])
        self.assertEqual(params(got[3][-1])["supw"], PASSWORD)

    def test_named_interface_that_is_down_is_a_usage_error(self):
        # A card that exists but is down (a veth pair nobody set up).
        subprocess.run(["ip", "link", "add", "dn0", "type", "veth", "peer",
                        "name", "dn1"], check=True)
        try:
            cases = [
                ["--scan", "--interface", "dn0"],
                ["--scan", "--interface", "h1", "--interface", "dn0"],
                ["--mac", "02:00:00:42:01:02", "--interface", "dn0",
                 "--login", "super", "--pw", PASSWORD],
            ]
            for args in cases:
                with self.subTest(args=args):
                    before = marks()
                    r = tool(*args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (2, "", "Interface dn0 is down.\n"))
                    r = tool(*(args + ["--json"]))
                    self.assertEqual(json_lines(r.stdout),
                                     [{"ok": False, "error": "usage",
                                       "message": "Interface dn0 is down."}])
                    got = received(before)
                    self.assertEqual(sum(len(v) for v in got.values()), 0)
        finally:
            subprocess.run(["ip", "link", "del", "dn0"], check=True)

    def test_silent_device_gets_no_credentials(self):
        before = marks()
        r = tool("--mac", "02:00:00:42:03:04", "--login", "super", "--pw", PASSWORD,
                 "--timeout", "0.5")
        self.assertEqual(r.returncode, 3)
        # Where and how long it listened, and what to check.
        self.assertEqual(r.stderr.splitlines(), [
            "Device did not respond.",
            "Listened 0.5 s on h1, h2, h3.  Check that the device is on and connected"
            " to one of these networks and that its MAC address is right (--scan"
            " lists what answers)."])
        r = tool("--mac", "02:00:00:42:03:04", "--login", "super", "--pw", PASSWORD,
                 "--timeout", "0.5", "--json")
        o = json_lines(r.stdout)[0]
        self.assertEqual((o["error"], o["message"]), ("no_answer", "Device did not respond."))
        self.assertEqual(o["listened"], {"seconds": 0.5, "interfaces": ["h1", "h2", "h3"]})
        got = received(before)
        self.assertTrue(all("supw" not in line for n in got for line in got[n]))


class Statuses(unittest.TestCase):
    """Every status of the table, with its error word."""

    def test_table(self):
        auth = ["--login", "super", "--pw", PASSWORD]
        pw_file = os.path.join(TMP, "status-pw")
        with open(pw_file, "w") as f:
            f.write(PASSWORD + "\n")
        cases = [
            # args, status, error word
            (["--mac", "02:00:00:42:01:02", "--json"] + auth, 0, None),
            (["--mac", "02:00:00:42:01:02", "--json", "--login", "super",
              "--pw-file", pw_file], 0, None),
            (["--mac", "02:00:00:42:01:02", "--json", "--bogus"], 2, "usage"),
            (["--json", "--login", "super"], 2, "usage"),
            (["--mac", "02:00:00:42:01:02", "--json", "--interface", "eth9"], 2, "usage"),
            (["--mac", "02:00:00:42:01:02", "--json", "--pw-file",
              os.path.join(TMP, "missing")], 2, "usage"),
            (["--mac", "02:00:00:42:01:02", "--json", "--timeout", "0"], 2, "usage"),
            (["--mac", "1:2:3", "--json"], 2, "usage"),
            (["--mac", "02:00:00:42:01:02", "--device", "/dev/sg1", "--json"], 2, "usage"),
            (["--mac", "02:00:00:42:01:02", "--json", "--verify"] + auth, 2, "usage"),
            (["--mac", "02:00:00:42:03:04", "--json", "--timeout", "0.5"] + auth, 3, "no_answer"),
            (["--mac", "02:00:00:42:01:02", "--json", "--login", "super", "--pw", "wrong"],
             4, "auth_failed"),
            (["--mac", "02:00:00:42:03:02", "--json"] + auth, 5, "permission_denied"),
            # a mode no device takes is refused before anything is sent
            (["--mac", "02:00:00:42:01:02", "--json", "--ipacp", "sometimes"] + auth,
             2, "usage"),
            (["--mac", "02:00:00:42:03:03", "--json"] + auth, 7, "unknown_error"),
            (["--device", os.path.join(TMP, "no-sg"), "--json"] + auth, 8, "not_setup_device"),
            (["--mac", "02:00:00:42:02:09", "--json", "--ip", "10.20.2.99", "--verify"] + auth,
             9, "mismatch"),
        ]
        for args, status, word in cases:
            with self.subTest(args=args):
                r = tool(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                objects = json_lines(r.stdout)
                self.assertEqual(len(objects), 1, r.stdout)
                self.assertEqual(objects[0]["ok"], status == 0)
                self.assertEqual(objects[0].get("error"), word)
                if word:
                    self.assertTrue(objects[0]["message"])
                # A device's refusal carries its own code.
                mac = args[1] if args[0] == "--mac" else None
                want = {"02:00:00:42:03:02": 2, "02:00:00:42:03:03": 7}.get(mac)
                if word in ("permission_denied", "unknown_error"):
                    self.assertEqual(objects[0].get("code"), want)
                elif word != "parameter_error" and word != "auth_failed":
                    self.assertNotIn("code", objects[0])

    def test_device_code_in_the_text_for_scripts(self):
        auth = ["--login", "super", "--pw", PASSWORD]
        r = tool("--mac", "02:00:00:42:03:03", "--interface", "h3", *auth)
        self.assertEqual(r.returncode, 7)
        self.assertTrue(r.stderr.endswith(" (device code 7)\n"), r.stderr)
        # The nine options alone: the text as ever.
        r = tool("--mac", "02:00:00:42:03:03", *auth)
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("code", r.stderr)

    def test_second_instance_says_what_to_do(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 25832))
        with open("/proc/self/comm") as f:
            me = "%s (user root, PID %d)" % (f.read().strip(), os.getpid())
        # Without CAP_NET_RAW (root without it here): with the packet path
        # the run would go on without the port.
        no_raw = ["setpriv", "--bounding-set=-net_raw"] if os.geteuid() == 0 else []

        def tool(*args):
            return subprocess.run(no_raw + [tool_path()] + list(args),
                                  capture_output=True, text=True, timeout=60)
        try:
            for args, json_out in ((["--scan", "--json"], True),
                                   (["--scan", "--interface", "h1"], False)):
                with self.subTest(args=args):
                    r = tool(*args)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("qd_setup_proto_init() failed.", r.stderr)
                    said = ("UDP port 25832 is taken by %s.  Let it end, or wait for"
                            " the port with --port-wait SECONDS." % me)
                    self.assertEqual(r.stderr.splitlines()[-1], said)
                    if json_out:
                        o = json_lines(r.stdout)[0]
                        self.assertEqual((o["ok"], o["error"], o["message"]),
                                         (False, "internal", said))
                    else:
                        self.assertEqual(r.stdout, "")
            # The nine device options alone: the log lines and nothing else.
            r = tool("--mac", "02:00:00:42:01:02")
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertTrue(r.stderr.splitlines()[-1].endswith("qd_setup_proto_init() failed."),
                            r.stderr)
            self.assertNotIn("UDP port", r.stderr)
        finally:
            holder.close()

    def test_unwritable_result_is_internal(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([os.path.join(BIN, "device-setup"), "--scan", "--json",
                                "--interface", "h1"], stdout=full,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 1)

    def test_nine_options_alone_keep_status_zero(self):
        cases = [
            ["--mac", "02:00:00:42:01:02", "--login", "super", "--pw", "wrong"],
            ["--login", "super"],
            ["--bogus"],
            ["--mac", "02:00:00:42:03:03", "--login", "super", "--pw", PASSWORD],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(tool(*args).returncode, 0)

    def test_failure_messages_are_the_tools_texts(self):
        r = tool("--mac", "02:00:00:42:01:02", "--json", "--login", "super", "--pw", "wrong")
        o = json_lines(r.stdout)[0]
        self.assertEqual(o["message"], "Authentication failed.")
        self.assertEqual((o["target"], o["kind"], o["operation"], o["interface"]),
                         ("02:00:00:42:01:02", "network", "query", "h1"))
        r = tool("--mac", "02:00:00:42:01:02", "--json", "--login", "super", "--pw", PASSWORD)
        o = json_lines(r.stdout)[0]
        self.assertEqual(o["config"], {"ipacp": "none", "ip": "10.20.1.12",
                                       "netmask": "255.255.0.0", "gateway": "10.1.0.254"})
        self.assertEqual(o["type"], "Kestrel")


class Verify(unittest.TestCase):
    def test_device_that_keeps_its_address_is_caught(self):
        r = tool("--mac", "02:00:00:42:02:09", "--login", "super", "--pw", PASSWORD,
                 "--ip", "10.20.2.77", "--netmask", "255.255.255.0", "--verify")
        self.assertEqual(r.returncode, 9)
        self.assertEqual(r.stderr, "Device configured successfully.\n"
                                   "Mismatch: ip: sent 10.20.2.77, the device reports 10.20.2.9.\n")
        r = tool("--mac", "02:00:00:42:02:09", "--login", "super", "--pw", PASSWORD,
                 "--ip", "10.20.2.78", "--verify", "--json")
        o = json_lines(r.stdout)[0]
        self.assertEqual(o["mismatches"], [{"field": "ip", "sent": "10.20.2.78",
                                            "reported": "10.20.2.9"}])

    def test_correct_device_passes_also_with_a_new_password(self):
        before = marks()
        r = tool("--mac", "02:00:00:42:02:0a", "--login", "super", "--pw", PASSWORD,
                 "--ip", "10.20.2.10", "--ipacp", "none", "--pw-new", "fresh-pw",
                 "--verify", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        o = json_lines(r.stdout)[0]
        self.assertTrue(o["verified"])
        self.assertEqual(o["config"]["ip"], "10.20.2.10")
        self.assertNotIn("fresh-pw", r.stdout)
        got = received(before)[2]
        # discovery, setup, then the query with the new password
        self.assertIn("code=1", got[1])
        self.assertIn("code=0", got[2])
        self.assertEqual(params(got[2]), {"su": "super", "supw": "fresh-pw"})
        # dhcp: the address the device reports is its own business.
        r = tool("--mac", "02:00:00:42:02:0a", "--login", "super", "--pw", "fresh-pw",
                 "--ipacp", "dhcp", "--ip", "10.20.2.11", "--verify")
        self.assertEqual(r.returncode, 0, r.stderr)


class Passwords(unittest.TestCase):
    def test_password_file_never_in_cmdline(self):
        secret_file = os.path.join(TMP, "pw")
        with open(secret_file, "w") as f:
            f.write("sEcReT-from-file\r\n")
        # A silent device keeps the tool waiting long enough to look at it
        # (by broadcast: sent to its Ethernet address alone, the password
        # would wait for an answer to the discovery before it, which never
        # comes).
        p = subprocess.Popen([os.path.join(BIN, "device-setup"), "--mac",
                              "02:00:00:42:03:04", "--login", "super", "--pw-file",
                              secret_file, "--timeout", "2", "--interface", "h3",
                              "--broadcast"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        deadline = time.time() + 1.5
        while time.time() < deadline and p.poll() is None:
            try:
                with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                    seen += f.read()
            except OSError:
                pass
            time.sleep(0.05)
        p.communicate()
        self.assertIn(b"--pw-file", seen)
        self.assertNotIn(b"sEcReT", seen)
        # ... and the device got it, without the line end.
        rx = [l for l in NETS[3].lines() if "02:00:00:42:03:04 code=0" in l]
        self.assertEqual(params(rx[-1])["supw"], "sEcReT-from-file")

    def test_both_passwords_from_standard_input(self):
        before = marks()
        r = tool("--mac", "02:00:00:42:01:02", "--login", "super", "--pw-file", "-",
                 "--pw-new-file", "-", "--json", stdin=PASSWORD + "\nnext-pw\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(json_lines(r.stdout)[0]["operation"], "setup")
        sent = params(received(before)[1][-1])
        self.assertEqual((sent["supw"], sent["supwnew"]), (PASSWORD, "next-pw"))
        r = tool("--mac", "02:00:00:42:01:02", "--login", "super", "--pw-file", "-",
                 "--pw-new-file", "-", stdin="next-pw\n" + PASSWORD + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = tool("--mac", "02:00:00:42:01:02", "--login", "super", "--pw-file", "-",
                 "--json", stdin="")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(json_lines(r.stdout)[0]["error"], "usage")

    def test_unusable_passwords_are_refused_before_sending(self):
        long_file = os.path.join(TMP, "long-pw")
        with open(long_file, "w") as f:
            f.write("a" * 1417 + "\n")
        nul_file = os.path.join(TMP, "nul-pw")
        with open(nul_file, "wb") as f:
            f.write(b"NEW\0XYZ\n")
        fits_file = os.path.join(TMP, "fits-pw")
        with open(fits_file, "w") as f:
            f.write("b" * 1416 + "\r\n" + "\0" * 10)
        cases = [
            # option, file, standard input, message (None: taken)
            ("--pw-file", "/dev/zero", None,
             "The password in the file /dev/zero holds a NUL byte."),
            ("--pw-file", nul_file, None,
             "The password in the file %s holds a NUL byte." % nul_file),
            ("--pw-new-file", nul_file, None,
             "The password in the file %s holds a NUL byte." % nul_file),
            ("--pw-file", "-", "NEW\0XYZ\n",
             "The password on standard input holds a NUL byte."),
            ("--pw-file", long_file, None,
             "The password in the file %s is longer than 1416 bytes: "
             "no request could carry it." % long_file),
            ("--pw-new-file", "-", "c" * 5000,
             "The password on standard input is longer than 1416 bytes: "
             "no request could carry it."),
            # the longest that is taken; what follows its line is not read
            ("--pw-new-file", fits_file, None, None),
        ]
        for option, path, stdin, message in cases:
            with self.subTest(option=option, path=path):
                before = marks()
                start = time.monotonic()
                # --interface h3 and the silent device: nothing answers,
                # so a password taken shows as status 3 quickly.
                r = tool("--mac", "02:00:00:42:03:04", "--interface", "h3",
                         "--login", "super", option, path, "--timeout", "0.5",
                         stdin=stdin)
                self.assertLess(time.monotonic() - start, 10)
                got = received(before)
                if message is None:
                    self.assertEqual(r.returncode, 3, r.stderr)
                    continue
                self.assertEqual((r.returncode, r.stderr), (2, message + "\n"))
                self.assertEqual(sum(len(got[n]) for n in got), 0)

    def test_batch_and_password_cannot_share_standard_input(self):
        for option in ("--pw-file", "--pw-new-file"):
            with self.subTest(option=option):
                before = marks()
                r = tool("--batch", "-", option, "-", "--json",
                         stdin="mac\n02:00:00:42:01:02\n")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("both want standard input", r.stderr)
                self.assertEqual(json_lines(r.stdout)[0]["error"], "usage")
                self.assertEqual(sum(len(v) for v in received(before).values()), 0)

    def test_batch_file_without_end_is_refused(self):
        start = time.monotonic()
        r = tool("--batch", "/dev/zero", "--login", "super", timeout=30)
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual((r.returncode, r.stderr),
                         (2, "Cannot read /dev/zero: it is larger than 64 MiB.\n"))

    def run_on_terminal(self, args, answers):
        return run_on_terminal(args, answers)

    def test_prompt_without_echo(self):
        before = marks()
        status, shown = self.run_on_terminal(
            ["--mac", "02:00:00:43:02:01", "--login", "super", "--pw-file", "-",
             "--pw-new-file", "-", "--json"],
            [("Password:", PASSWORD), ("New password:", "typed-new"),
             ("Retype New password:", "typed-new")])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(PASSWORD, shown)
        self.assertNotIn("typed-new", shown)
        self.assertIn('"ok":true', shown)
        sent = params(received(before)[2][-1])
        self.assertEqual((sent["supw"], sent["supwnew"]), (PASSWORD, "typed-new"))

    def test_prompted_passwords_must_agree(self):
        before = marks()
        status, shown = self.run_on_terminal(
            ["--mac", "02:00:00:43:02:01", "--login", "super", "--pw-file", "-",
             "--pw-new-file", "-"],
            [("Password:", "typed-new"), ("New password:", "one"),
             ("Retype New password:", "other")])
        self.assertEqual(status, 2, shown)
        self.assertIn("Passwords do not agree.", shown)
        self.assertEqual(received(before)[2], [])

    def test_typed_password_has_the_same_limits(self):
        cases = [
            ("x" * 1417, "The password typed is longer than 1416 bytes: "
                         "no request could carry it."),
            ("NEW\0XYZ", "The password typed holds a NUL byte."),
        ]
        for typed, message in cases:
            with self.subTest(message=message):
                before = marks()
                status, shown = self.run_on_terminal(
                    ["--mac", "02:00:00:43:02:01", "--login", "super",
                     "--pw-file", "-"], [("Password:", typed)])
                self.assertEqual(status, 2, shown)
                self.assertIn(message, shown)
                self.assertEqual(received(before)[2], [])


class Batches(unittest.TestCase):
    """A batch over the three cards: what a user at a terminal sees while
    it waits, what a row that got no answer says, where an interruption
    caught a row, and MAC addresses written as labels print them."""

    SILENT = "02:00:00:42:03:04"
    # One device on each card, then the silent one: row 4.
    ROWS = ["02:00:00:45:01:01", "02:00:00:43:02:01", "02:00:00:42:03:05", SILENT]

    def rows_file(self, name, macs):
        path = os.path.join(TMP, name)
        with open(path, "w") as f:
            f.write("mac\n" + "".join(m + "\n" for m in macs))
        return path

    def test_terminal_shows_the_rows_done_and_the_one_waiting(self):
        rows = self.rows_file("progress.csv", self.ROWS)
        status, shown = run_on_terminal(
            ["--batch", rows, "--login", "super", "--pw", PASSWORD,
             "--timeout", "1.5", "--retries", "1"])
        self.assertEqual(status, 10, shown)
        # The progress line, redrawn in place while the silent row waits:
        # three rows done, one waiting, and for how long.
        drawn = [part.split("\x1b[K")[0] for part in shown.split("\r")
                 if "done:" in part]
        self.assertTrue(drawn, shown)
        waiting = [d for d in drawn
                   if d.startswith("[###############     ] 3/4 done: 0 set,"
                                   " 3 unchanged, 0 failed; 1 waiting, row 4 for ")]
        self.assertTrue(waiting, drawn)
        seconds = {int(d.rsplit(" for ", 1)[1].split()[0]) for d in waiting}
        self.assertIn(1, seconds, drawn)
        # Once every row is done the line is gone: the summary follows
        # the last row.
        self.assertNotIn("4/4 done", shown)
        self.assertTrue(shown.endswith(
            "h3.\r\n4 rows: 0 set, 3 unchanged, 0 would change, 1 failed\r\n"),
            shown[-300:])
        # The row that got no answer says where and how long it listened.
        table = [line for line in shown.replace("\r\x1b[K", "\n").splitlines()
                 if line.startswith("4 ") and self.SILENT in line]
        self.assertEqual(len(table), 1, shown)
        self.assertRegex(table[0], r"^4\s+%s\s+failed\s+Device did not respond\."
                                   r" Listened 3 s \(2 tries of 1\.5 s\) on h1, h2,"
                                   r" h3\.$" % self.SILENT)

    def test_row_without_answer_names_where_it_listened_in_json(self):
        rows = self.rows_file("listened.csv", self.ROWS)
        r = tool("--batch", rows, "--login", "super", "--pw", PASSWORD,
                 "--timeout", "0.5", "--retries", "2", "--json")
        self.assertEqual(r.returncode, 10, r.stderr)
        # Not a terminal: no progress line.
        self.assertNotIn("done:", r.stderr)
        by_target = {o["target"]: o for o in json_lines(r.stdout) if "target" in o}
        self.assertEqual(by_target[self.SILENT]["listened"],
                         {"seconds": 1.5, "tries": 3, "interfaces": ["h1", "h2", "h3"]})
        for mac in self.ROWS[:3]:
            self.assertNotIn("listened", by_target[mac])

    def test_interruption_after_the_discovery_says_no_password_went_out(self):
        rows = self.rows_file("interrupted.csv", [self.SILENT])
        before = marks()
        run = subprocess.Popen(
            [tool_path(), "--batch", rows, "--login", "super", "--pw", PASSWORD,
             "--timeout", "20", "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 10
            while not NETS[3].received_since(before[3]) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(NETS[3].received_since(before[3]), "no discovery sent")
            run.send_signal(signal.SIGINT)
            out, err = run.communicate(timeout=10)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 130, err)
        row = json_lines(out)[0]
        self.assertEqual((row["result"], row["progress"], row["message"]), (
            "interrupted", "not_tried",
            "Interrupted after the discovery without credentials went out:"
            " nothing with the password was sent to the device."))
        got = received(before)
        self.assertTrue(all("supw" not in line for n in got for line in got[n]))

    def test_mac_addresses_as_labels_print_them(self):
        # A batch cell and a JSON row in the label forms name the same
        # devices; results name them as the tool writes them.
        csv_rows = self.rows_file("labels.csv", ["020000450101", "0200.0043.0201"])
        r = tool("--batch", csv_rows, "--login", "super", "--pw", PASSWORD, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted((o["target"], o["result"]) for o in json_lines(r.stdout)
                                if "target" in o),
                         [("02:00:00:43:02:01", "unchanged"),
                          ("02:00:00:45:01:01", "unchanged")])
        r = tool("--batch", "-", "--login", "super", "--pw", PASSWORD, "--json",
                 stdin='{"mac":"0200.0042.0305"}\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json_lines(r.stdout)[0]["target"], "02:00:00:42:03:05")
        # The command line takes them with an option for scripts ...
        r = tool("--mac", "0200.0043.0201", "--login", "super", "--pw", PASSWORD,
                 "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json_lines(r.stdout)[0]["target"], "02:00:00:43:02:01")
        r = tool("--mac", "020000430201", "--login", "super", "--pw", PASSWORD,
                 "--timeout", "5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("IP address: ", r.stdout)
        # ... and says which forms it takes when none fits.
        r = tool("--mac", "0200.0043.020", "--login", "super", "--json")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(json_lines(r.stdout)[0]["message"],
                         'Invalid MAC syntax: "0200.0043.020" (write it such as'
                         " 02:00:00:42:00:01, 02-00-00-42-00-01, 020000420001 or"
                         " 0200.0042.0001).")
        # With the nine original options alone the text stays as it was,
        # and nothing is sent.
        for text in ("020000430201", "0200.0043.0201"):
            before = marks()
            r = tool("--mac", text, "--login", "super", "--pw", PASSWORD)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (0, "", "Invalid MAC syntax.\n"))
            self.assertEqual(sum(len(v) for v in received(before).values()), 0)


class Window(unittest.TestCase):
    def test_window_scan_lists_every_card(self):
        reason = window_unavailable(BIN)
        if reason:
            self.skipTest(reason)
        with WindowRun(tool_path(), TMP) as window:
            choices = window.wait_for("choice")
        self.assertTrue(choices, "the window did not scan")
        labels = choices[0].split(" ", 1)[1].split("|")
        self.assertEqual(sorted(labels), sorted(m for n in LISTED for m in LISTED[n]))


def main():
    global BIN
    enter_private_namespace("QD_NETWORKS_NS")
    BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
