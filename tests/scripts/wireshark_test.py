#!/usr/bin/env python3
"""The Wireshark dissector (data/device-setup.lua) on real datagrams.

    wireshark_test.py SOURCE_DIR BIN_DIR

device-setup sends queries, setups and a scan to device-sim's devices (some
with faults: a wrong magic, a missing NUL, version 2, error codes) inside
this test's own network namespace; device-sim logs every datagram it
receives and sends, with its own reading of the header and parameters.
Those datagrams become captures (text2pcap): requests to UDP port 25833,
answers to 25832, and both in the order device-sim saw them.  tshark must
read every datagram as device-sim did, tie each answer to its request,
mark what is malformed, never show a password and never fail inside the
dissector ("Lua Error", which tshark itself does not count as a
failure).  A few datagrams cut or altered from the real ones cover what
neither program sends: too short, a line without a key, bytes after the
NUL, an unknown operation.

Runs in a private network namespace (it re-runs itself under netns-run)
and runs tshark in a private mount namespace, with an empty folder over
Wireshark's plugin folders, so that it loads this source tree's dissector
and not one a package installed.  Exits 77 (skipped) without tshark.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SRC = BIN = TMP = None
LOG = None

PASSWORD = "Zq7pw0rd"
NEW_PASSWORD = "N3wS3cret"
SECRETS = {"supw", "supwnew"}

A, MALFORMED, NONUL, VERSION2, UNKNOWN, DENIED = (
    "02:00:00:45:00:01", "02:00:00:45:00:02", "02:00:00:45:00:03",
    "02:00:00:45:00:04", "02:00:00:45:00:05", "02:00:00:45:00:06")
DEVICES = [
    f"mac={A},bn=KX-8,supw={PASSWORD}",
    f"mac={MALFORMED},supw={PASSWORD},malformed",
    f"mac={NONUL},supw={PASSWORD},nonul",
    f"mac={VERSION2},supw={PASSWORD},version=2",
    f"mac={UNKNOWN},code=9",
    f"mac={DENIED},code=2",
]
LOGIN = ["--login", "super"]
# The exchanges: each device-setup run, in order.
RUNS = [
    ["--mac", A, *LOGIN, "--pw", PASSWORD],                       # query
    ["--mac", A, *LOGIN, "--pw", PASSWORD, "--pw-new", NEW_PASSWORD,
     "--ip", "10.1.0.9"],                                          # setup
    ["--mac", A, *LOGIN, "--pw", PASSWORD],                       # code 3
    ["--mac", A, *LOGIN, "--pw", NEW_PASSWORD, "--ipacp", "bogus"],  # code 4
    ["--mac", MALFORMED, *LOGIN, "--pw", PASSWORD, "--timeout", "1"],
    ["--mac", NONUL, *LOGIN, "--pw", PASSWORD, "--timeout", "1"],
    ["--mac", VERSION2, *LOGIN, "--pw", PASSWORD, "--timeout", "1"],
    ["--mac", UNKNOWN, *LOGIN, "--pw", PASSWORD, "--timeout", "1"],
    ["--mac", DENIED, *LOGIN, "--pw", PASSWORD, "--timeout", "1"],
    ["--scan"],
]

FIELDS = ["qdsetup.way", "qdsetup.response", "qdsetup.magic", "qdsetup.version",
          "qdsetup.mac", "qdsetup.request", "qdsetup.result", "qdsetup.seq",
          "qdsetup.request_in", "qdsetup.answer_to",
          "qdsetup.param", "qdsetup.param.key", "qdsetup.param.value",
          "qdsetup.param.value_hidden",
          "_ws.expert.message", "_ws.col.Info"]

# Texts of the expert items, by what they are about.
EXPERT = {
    "short": "shorter than the 16-byte header",
    "magic": "Magic is not \"QUMO\"",
    "version": "Version above 1",
    "no_nul": "does not end in a NUL byte",
    "parse": "receivers drop the datagram",
    "after_nul": "after the first NUL",
    "code": "Unknown",
    "discovery": "Discovery answered with an error",
    "other_device": "another device than the one addressed",
    "error": None,      # the device's error text itself
}
RESULTS = {1: "An unknown error occurred.", 2: "Permission denied.",
           3: "Authentication failed.", 4: "An parameter error occurred."}


class Datagram:
    """One datagram of the exchange, as device-sim logged it."""

    def __init__(self, line):
        fields = dict(re.findall(r"(\w+)=(\[[^\]]*\]|\S+)", line))
        self.answer = line.startswith("tx ")
        self.bytes = bytes.fromhex(fields["hex"])
        self.kind = fields.get("kind", "request")
        self.decoded = "ver" in fields
        if self.decoded:
            self.version = int(fields["ver"])
            self.mac = fields["mac"]
            self.code = int(fields["code"])
            self.seq = int(fields["seq"])
            self.params = [unescape(p) for p in fields["params"][1:-1].split()]


def unescape(text):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)),
                  text)


def text2pcap(datagrams, path, answers):
    """One capture of the datagrams: UDP 25832 -> 25833 (requests), or the
    reverse (answers); answers=None: a list of (bytes, is_answer)."""
    mixed = answers is None
    dump = []
    for data in datagrams:
        if mixed:
            # text2pcap -D: "I" and "O" swap the ports of -u.
            data, answer = data
            dump.append("O" if answer else "I")
        for offset in range(0, len(data), 16):
            chunk = data[offset:offset + 16]
            dump.append(f"{offset:06x} " + " ".join(f"{b:02x}" for b in chunk))
    with open(path + ".txt", "w") as f:
        f.write("\n".join(dump) + "\n")
    ports = "25833,25832" if answers else "25832,25833"
    done = subprocess.run(["text2pcap", "-q", *(["-D"] if mixed else []),
                           "-u", ports, path + ".txt", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode:
        raise RuntimeError("text2pcap failed: " + done.stdout)


def tshark(*args):
    """tshark with the source tree's dissector only; output and errors."""
    script = os.path.join(SRC, "data", "device-setup.lua")
    cmd = ["tshark", "-n", "-X", "lua_script:" + script, *args]
    out = subprocess.run(["unshare", "--mount", "sh", "-euc", """
        # No dissector but the one named on the command line: an empty
        # folder over each plugin folder, whatever a package put there.
        tshark -G folders | sed -n 's/^[^:]*Plugins:[[:space:]]*//p' |
        while read -r dir; do
          [ -d "$dir" ] && mount -t tmpfs none "$dir"
        done
        exec "$@"
        """, "sh", *cmd], env=dict(os.environ, HOME=TMP), text=True,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.stdout, out.stderr


def tshark_fields(pcap):
    """One dict of field -> list of values per packet."""
    args = ["-r", pcap, "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=\x1f", "-E", "separator=\x1e"]
    for field in FIELDS:
        args += ["-e", field]
    out, err = tshark(*args)
    packets = []
    # (Not splitlines(): it splits at the separators too.)
    for line in out.split("\n")[:-1]:
        values = line.split("\x1e")
        packets.append({f: (v.split("\x1f") if v else [])
                        for f, v in zip(FIELDS, values)})
    return packets, out + err


def expected_experts(data, answer):
    """What the dissector must flag in these bytes, worked out on its own."""
    if len(data) < 16:
        return {"short"}
    want = set()
    if data[:4] != b"QUMO":
        want.add("magic")
    if data[4] > 1:
        want.add("version")
    if len(data) > 16 and data[-1] != 0:
        want.add("no_nul")
    code = data[11]
    if (answer and code > 4) or (not answer and code > 2):
        want.add("code")
    if answer and 1 <= code <= 4:
        want.add("error")
    return want


def found_experts(messages):
    found = set()
    for message in messages:
        for name, text in EXPERT.items():
            if text and text in message:
                found.add(name)
        if message in RESULTS.values():
            found.add("error")
    return found


def shown_params(params, lost_last):
    """The parameters as the dissector shows them: secrets hidden, and the
    last character lost when the datagram ends in neither a NUL nor a line
    feed (the receiver reads its last byte as NUL)."""
    shown = []
    for p in params:
        key, eq, value = p.partition("=")
        shown.append(key + "=<hidden>" if key in SECRETS and value
                     else key + "=" + value)
    if lost_last and shown:
        shown[-1] = shown[-1][:-1]
    return shown


def info(d):
    """The summary line of a decoded datagram."""
    if d.answer:
        text = "Answer from %s: %s, seq %d" % (
            d.mac, "Success" if d.code == 0 else
            RESULTS.get(d.code, "code %d" % d.code), d.seq)
    else:
        text = "%s request to %s, seq %d" % (
            ["Query", "Setup", "Discovery"][d.code], d.mac, d.seq)
    if d.bytes[:4] != b"QUMO" or d.version > 1:
        text = "[Malformed] " + text
    return text


def setUpModule():
    global SRC, BIN, TMP, LOG
    TMP = tempfile.mkdtemp(prefix="wireshark_test.")
    LOG = os.path.join(TMP, "sim.log")
    ready = os.path.join(TMP, "ready")
    sim = subprocess.Popen(
        [os.path.join(BIN, "device-sim"), "--log", LOG, "--ready", ready]
        + [arg for spec in DEVICES for arg in ("--device", spec)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or sim.poll() is not None:
                raise RuntimeError("device-sim did not start")
            time.sleep(0.02)
        for args in RUNS:
            subprocess.run([os.path.join(BIN, "device-setup"), *args],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class ExchangeTest(unittest.TestCase):
    """Every datagram device-setup and device-sim exchanged."""

    @classmethod
    def setUpClass(cls):
        with open(LOG) as f:
            lines = [l for l in f if l.startswith(("rx ", "tx "))]
        cls.exchange = [Datagram(l) for l in lines]
        cls.requests = [d for d in cls.exchange if not d.answer]
        cls.answers = [d for d in cls.exchange if d.answer]
        cls.pcaps = {}
        for name, datagrams in (("requests", cls.requests),
                                ("answers", cls.answers)):
            path = os.path.join(TMP, name + ".pcap")
            text2pcap([d.bytes for d in datagrams], path, name == "answers")
            cls.pcaps[name] = path
        path = os.path.join(TMP, "exchange.pcap")
        text2pcap([(d.bytes, d.answer) for d in cls.exchange], path, None)
        cls.pcaps["exchange"] = path

    def test_exchange_is_complete(self):
        # What the other cases rely on: each run reached the simulator.
        self.assertEqual(len(self.requests), len(RUNS))
        codes = sorted({(d.answer, d.code) for d in self.requests + self.answers
                        if d.decoded})
        self.assertEqual(codes, [(False, 0), (False, 1), (False, 2),
                                 (True, 0), (True, 2), (True, 3), (True, 4),
                                 (True, 9)])
        kinds = {d.kind for d in self.answers}
        self.assertIn("malformed", kinds)

    def test_every_datagram_read_as_the_simulator_read_it(self):
        for name, datagrams in (("requests", self.requests),
                                ("answers", self.answers)):
            packets, output = tshark_fields(self.pcaps[name])
            self.assertNotIn("Lua Error", output)
            self.assertEqual(len(packets), len(datagrams))
            for i, (d, p) in enumerate(zip(datagrams, packets)):
                with self.subTest(capture=name, frame=i + 1, kind=d.kind):
                    self.assertEqual(p["qdsetup.response"],
                                     ["1" if d.answer else "0"])
                    self.assertEqual(
                        found_experts(p["_ws.expert.message"]),
                        expected_experts(d.bytes, d.answer),
                        p["_ws.expert.message"])
                    if not d.decoded:
                        continue
                    self.assertEqual(p["qdsetup.version"], [str(d.version)])
                    self.assertEqual(p["qdsetup.mac"], [d.mac])
                    code = "qdsetup.result" if d.answer else "qdsetup.request"
                    self.assertEqual(p[code], [str(d.code)])
                    self.assertEqual(p["qdsetup.seq"], [str(d.seq)])
                    self.assertEqual(
                        p["qdsetup.param"],
                        shown_params(d.params, d.bytes[-1] not in b"\0\n"))
                    self.assertEqual(p["_ws.col.Info"], [info(d)])

    def test_answers_tied_to_requests(self):
        # Both directions in one capture, in the order device-sim saw them:
        # each answer names the first request with its sequence number.
        packets, output = tshark_fields(self.pcaps["exchange"])
        self.assertNotIn("Lua Error", output)
        self.assertEqual(len(packets), len(self.exchange))
        first = {}
        discovery_errors = 0
        for number, (d, p) in enumerate(zip(self.exchange, packets), 1):
            with self.subTest(frame=number, kind=d.kind):
                self.assertEqual(p["qdsetup.response"],
                                 ["1" if d.answer else "0"])
                if not d.decoded:
                    continue
                if not d.answer:
                    first.setdefault(d.seq, (number, d))
                    continue
                request = first.get(d.seq)
                self.assertIsNotNone(request)
                self.assertEqual(p["qdsetup.request_in"], [str(request[0])])
                self.assertEqual(p["qdsetup.answer_to"],
                                 [str(request[1].code)])
                want = expected_experts(d.bytes, True)
                if request[1].code == 2 and d.code != 0:
                    want.add("discovery")
                    discovery_errors += 1
                self.assertEqual(found_experts(p["_ws.expert.message"]),
                                 want, p["_ws.expert.message"])
        # The devices that answer everything with an error do so to the scan.
        self.assertEqual(discovery_errors, 2)

    def test_codes_and_meanings(self):
        out, err = tshark("-r", self.pcaps["requests"], "-V")
        self.assertNotIn("Lua Error", out + err)
        for text in ("Operation: Query (0)", "Operation: Setup (1)",
                     "Operation: Discovery (2)",
                     "MAC address: ff:ff:ff:ff:ff:ff",
                     "Direction: Request (to the device port)",
                     "supwnew=<hidden> (password present, value not shown)",
                     "Key: supw\n", "Value: 10.1.0.9\n"):
            self.assertIn(text, out)
        out, err = tshark("-r", self.pcaps["answers"], "-V")
        self.assertNotIn("Lua Error", out + err)
        for text in ("Result: Success (0)",
                     "Result: Permission denied. (2)",
                     "Result: Authentication failed. (3)",
                     "Result: An parameter error occurred. (4)",
                     "Result: Unknown (9)",
                     "Direction: Answer (from the device port)",
                     "Value: KX-8\n"):
            self.assertIn(text, out)

    def test_passwords_never_shown(self):
        secrets = [PASSWORD, NEW_PASSWORD]
        secrets += [s.encode().hex() for s in secrets]
        secrets += [s.encode().hex(":") for s in (PASSWORD, NEW_PASSWORD)]
        # They did travel: the captures hold them.
        sent = b"".join(d.bytes for d in self.requests)
        self.assertIn(PASSWORD.encode(), sent)
        self.assertIn(NEW_PASSWORD.encode(), sent)
        # (Not -T json or -x: they show the UDP payload's bytes, as any
        # capture tool does.)
        for name in ("requests", "answers"):
            for args in (["-V"], ["-T", "fields", "-e", "qdsetup.param",
                                  "-e", "qdsetup.param.value"]):
                out, err = tshark("-r", self.pcaps[name], *args)
                for secret in secrets:
                    self.assertFalse(secret in out + err,
                                     f"{secret} in tshark {' '.join(args)}")
        # A filter on the value finds nothing either.
        out, _ = tshark("-r", self.pcaps["requests"], "-Y",
                        f'qdsetup.param.value contains "{PASSWORD}"')
        self.assertEqual(out.strip(), "")
        # Each request that carries a password says so.
        out, _ = tshark("-r", self.pcaps["requests"], "-Y",
                        "qdsetup.param.value_hidden", "-T", "fields",
                        "-e", "qdsetup.seq")
        self.assertEqual(out.split(), [
            str(d.seq) for d in self.requests
            if any(p.split("=")[0] in SECRETS and "=" in p and
                   p.split("=", 1)[1] for p in d.params)])


class AlteredTest(unittest.TestCase):
    """Datagrams neither program sends, cut or changed from a real one."""

    def test_malformed(self):
        with open(LOG) as f:
            first = Datagram(next(l for l in f if l.startswith("rx ")))
        header = first.bytes[:16]
        cases = [
            # bytes, expected experts, expected params
            (first.bytes[:10], {"short"}, []),
            (header, set(), []),
            (header + b"\0", set(), []),
            (header[:11] + b"\x07" + header[12:] + b"\0", {"code"}, []),
            (header + b"ip=10.0.0.1\n=bad\nnm=255.0.0.0\n\0", {"parse"},
             ["ip=10.0.0.1", "=bad"]),
            (header + b"\n\nip=1\n\n\0gw=2\n\0", {"after_nul"}, ["ip=1"]),
            (header + b"ip\nnm=\ngw 1\n\0", set(), ["ip=", "nm=", "gw="]),
            (header + b"ip=10.0.0.1\n", {"no_nul"}, ["ip=10.0.0.1"]),
            (header + b"ip=10.0.0.1", {"no_nul"}, ["ip=10.0.0."]),
            (header + b"supw=\n\0", set(), ["supw="]),
        ]
        path = os.path.join(TMP, "altered.pcap")
        text2pcap([c[0] for c in cases], path, False)
        packets, output = tshark_fields(path)
        self.assertNotIn("Lua Error", output)
        self.assertEqual(len(packets), len(cases))
        for (data, experts, params), p in zip(cases, packets):
            with self.subTest(data=data):
                self.assertEqual(found_experts(p["_ws.expert.message"]),
                                 experts, p["_ws.expert.message"])
                self.assertEqual(p["qdsetup.param"], params)
        self.assertIn("Malformed: 10 bytes", packets[0]["_ws.col.Info"][0])

    def test_keys_a_device_could_take_for_a_password(self):
        """A key that differs from supw or supwnew only by case, or by
        control characters a lenient receiver stops at or drops, hides its
        value as the exact key does; other keys stay shown."""
        with open(LOG) as f:
            header = Datagram(next(l for l in f if l.startswith("rx "))).bytes[:16]
        hidden = [b"supw\r", b"SUPW", b"SupWnew", b"supw\x0b", b"supw\x1b[0m",
                  b"\rsupw", b"supwnew\x7f", b"supw\x01x"]
        shown = [(b"supwx", "supwx=S3cr3tValue"), (b"xsupw", "xsupw=S3cr3tValue")]
        datagrams = [header + key + b"=S3cr3tValue\n\0" for key in hidden]
        datagrams += [header + key + b"=S3cr3tValue\n\0" for key, _ in shown]
        path = os.path.join(TMP, "secret_keys.pcap")
        text2pcap(datagrams, path, False)
        packets, output = tshark_fields(path)
        self.assertNotIn("Lua Error", output)
        self.assertEqual(len(packets), len(datagrams))
        for key, p in zip(hidden, packets):
            with self.subTest(key=key):
                self.assertEqual(p["qdsetup.param.value"], [])
                self.assertEqual(p["qdsetup.param.value_hidden"], ["1"])
        for (key, param), p in zip(shown, packets[len(hidden):]):
            with self.subTest(key=key):
                self.assertEqual(p["qdsetup.param"], [param])
        out, err = tshark("-r", path, "-V")
        # each shown one twice: its parameter and its value
        self.assertEqual((out + err).count("S3cr3tValue"), 2 * len(shown), out)

    def test_answer_from_another_device(self):
        with open(LOG) as f:
            lines = [Datagram(l) for l in f if l.startswith(("rx ", "tx "))]
        query = next(d for d in lines if not d.answer and d.code == 0)
        answer = next(d for d in lines if d.answer and d.seq == query.seq)
        other = bytearray(answer.bytes)
        other[5:11] = bytes.fromhex(MALFORMED.replace(":", ""))
        path = os.path.join(TMP, "other.pcap")
        text2pcap([(query.bytes, False), (answer.bytes, True),
                   (bytes(other), True)], path, None)
        packets, output = tshark_fields(path)
        self.assertNotIn("Lua Error", output)
        self.assertEqual([found_experts(p["_ws.expert.message"])
                          for p in packets], [set(), set(), {"other_device"}])
        self.assertEqual([p["qdsetup.request_in"] for p in packets],
                         [[], ["1"], ["1"]])

    def test_which_way_a_request_went(self):
        # The same request as a broadcast frame and as a frame to the
        # device's Ethernet address alone; an answer says nothing of it.
        with open(LOG) as f:
            lines = [Datagram(l) for l in f if l.startswith(("rx ", "tx "))]
        query = next(d for d in lines if not d.answer and d.code == 0)
        answer = next(d for d in lines if d.answer and d.seq == query.seq)
        device = bytes.fromhex("020000424002")
        frames = [(b"\xff" * 6, 25832, 25833, query.bytes),
                  (device, 25832, 25833, query.bytes),
                  (device, 25833, 25832, answer.bytes)]
        path = os.path.join(TMP, "ways.pcap")
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
            for dst, sport, dport, data in frames:
                udp = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
                ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64,
                                 17, 0, bytes([10, 0, 0, 1]), b"\xff" * 4)
                frame = dst + bytes.fromhex("020000000001") + b"\x08\x00" + ip + udp
                out.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame)
        packets, output = tshark_fields(path)
        self.assertNotIn("Lua Error", output)
        self.assertEqual([p["qdsetup.way"] for p in packets],
                         [["every station (Ethernet broadcast)"],
                          ["one station alone (Ethernet unicast to 02:00:00:42:40:02)"],
                          []])

    def test_capture_cut_short(self):
        # A small snapshot length: the header of what was captured, no
        # parameters, no complaint about bytes that were merely not kept.
        with open(LOG) as f:
            data = Datagram(next(l for l in f if l.startswith("rx "))).bytes
        full = os.path.join(TMP, "full.pcap")
        text2pcap([data], full, False)
        cut = os.path.join(TMP, "cut.pcap")
        # Ethernet, IP and UDP take 42 bytes: 20 and 10 of the datagram.
        for snap in (62, 52):
            subprocess.run(["editcap", "-s", str(snap), full, f"{cut}.{snap}"],
                           check=True)
        subprocess.run(["mergecap", "-a", "-w", cut, cut + ".62", cut + ".52"],
                       check=True)
        packets, output = tshark_fields(cut)
        self.assertNotIn("Lua Error", output)
        self.assertEqual(len(packets), 2)
        for p in packets:
            self.assertEqual(p["qdsetup.param"], [])
            self.assertEqual(len(p["_ws.expert.message"]), 1)
            self.assertIn("captured", p["_ws.expert.message"][0])
        self.assertEqual(packets[0]["qdsetup.mac"], [A])
        self.assertEqual(packets[1]["qdsetup.mac"], [])


def main():
    global SRC, BIN
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SRC, BIN = sys.argv[1], sys.argv[2]
    if not (shutil.which("tshark") and shutil.which("text2pcap")):
        print("SKIP: tshark or text2pcap is not installed")
        sys.exit(77)
    if os.environ.get("QD_IN_NETNS") != os.readlink("/proc/self/ns/net"):
        os.execv(os.path.join(SRC, "scripts", "netns-run"),
                 ["netns-run", sys.executable, *sys.argv])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)


if __name__ == "__main__":
    main()
