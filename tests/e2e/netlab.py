"""Network namespaces for the end-to-end tests: a host namespace of the
test's own with device namespaces behind veth pairs, each running
device-sim.

A test script calls enter_private_namespace() first thing: it re-runs the
script under `unshare --net`, so the host side is a namespace of its own
and nothing leaves it.  Then each Net adds one card h<N> (or a name of the
test's choosing) on 10.20.<N>.0/24 with the simulator behind it at
10.20.<N>.2.  A test that needs several hosts (each with its own
filters) gives each a HostNamespace and puts its cards there.
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time


def die_with_parent():
    # The simulators must not outlive the test.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


def enter_private_namespace(marker):
    """Re-runs this script in a network namespace of its own (once: the
    environment variable marker tells the re-run that it is inside)."""
    if os.environ.get(marker) != str(os.getpid()):
        # exec keeps the pid, so the marker names the re-run itself.
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c",
                              marker + '=$$ exec "$@"', "sh",
                              sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class HostNamespace:
    """A host of the test's own: a network namespace (held by a sleeping
    process) with loopback up, beside the test's namespace."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "1000000"],
                                       preexec_fn=die_with_parent)
        wait_for_own_namespace(self.holder.pid, own)
        self.ns = "/proc/%d/ns/net" % self.holder.pid
        self.run("ip link set lo up")

    def prefix(self):
        """What runs a command in this namespace."""
        return ["nsenter", "--net=" + self.ns]

    def run(self, command):
        """A shell command in this namespace; raises when it fails."""
        r = subprocess.run(self.prefix() + ["sh", "-c", command], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (command, r.stderr.decode()))
        return r

    def stop(self):
        self.holder.terminate()
        self.holder.wait()


def wait_for_own_namespace(pid, own):
    """Waits until process pid has left the namespace own."""
    for _ in range(500):
        try:
            if os.readlink("/proc/%d/ns/net" % pid) != own:
                return
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError("process %d got no namespace of its own" % pid)


class Net:
    """One device namespace d<n> behind host card `card` (h<n> unless
    named), running device-sim with the given --device specs (and any
    further arguments), or program in its place.  The card is on 10.20.<n>.1/24 and the device on
    10.20.<n>.2/24 unless host_address and device_address say otherwise
    (device_address None: the device has no address at all; with
    default_route its default route is its card).  host: the
    HostNamespace the card belongs to; the test's own namespace when
    None."""

    def __init__(self, n, specs, tmp, bin_dir, card=None, extra=(), host=None,
                 host_address=None, device_address="", default_route=False,
                 program=None):
        self.n = n
        self.card = card or "h%d" % n
        self.host = host
        peer = "d%d" % n
        self.log = os.path.join(tmp, "sim%d.log" % n)
        ready = os.path.join(tmp, "sim%d.ready" % n)
        if device_address == "":
            device_address = "10.20.%d.2/24" % n
        address = "ip addr add %s dev %s; " % (device_address, peer) if device_address else ""
        route = "ip route add default dev %s; " % peer if default_route else ""
        args = " ".join(["--device '%s'" % s for s in specs] + list(extra))
        command = ("%s/device-sim --log %s --ready %s %s"
                   % (bin_dir, self.log, ready, args))
        if program:
            # Another program in the simulator's place, such as
            # burst_sender: its words, with {bin} and {ready} filled in.
            command = program.format(bin=bin_dir, ready=ready)
        script = (
            "set -e; while ! ip link show %s >/dev/null 2>&1; do sleep 0.02; done; "
            "ip link set lo up; %sip link set %s up; %sexec %s"
            % (peer, address, peer, route, command))
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script],
                                     preexec_fn=die_with_parent,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_own_namespace(self.proc.pid, os.readlink("/proc/self/ns/net"))
        self.on_host("ip link add %s type veth peer name %s netns %d"
                     % (self.card, peer, self.proc.pid))
        self.on_host("ip addr add %s dev %s"
                     % (host_address or "10.20.%d.1/24" % n, self.card))
        self.on_host("ip link set %s up" % self.card)
        for _ in range(1000):
            if os.path.exists(ready):
                break
            time.sleep(0.01)
        else:
            raise RuntimeError("device-sim on network %d did not start" % n)
        # The device side comes up a moment after the host side.
        for _ in range(300):
            if b"state UP" in self.on_host("ip link show %s" % self.card).stdout:
                break
            time.sleep(0.01)

    def on_host(self, command):
        """A shell command on the card's side; raises when it fails."""
        if self.host:
            return self.host.run(command)
        r = subprocess.run(["sh", "-c", command], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (command, r.stderr.decode()))
        return r

    def lines(self, kind="rx"):
        """The simulator's log lines of one kind, read so far."""
        with open(self.log) as f:
            return [l for l in f.read().splitlines() if l.startswith(kind + " ")]

    def mark(self):
        return len(self.lines())

    def received_since(self, mark):
        return self.lines()[mark:]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


def params(line):
    """The payload lines of a simulator log line, as a dict."""
    inner = line.split(" params=[", 1)[1].split("]", 1)[0]
    return dict(p.split("=", 1) for p in inner.split())


MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ansible",
                      "collections", "ansible_collections", "qd", "device_setup",
                      "plugins", "modules", "device_setup.py")


def ansible_missing():
    return subprocess.run(["/usr/bin/python3", "-c", "import ansible.module_utils.basic"],
                          capture_output=True).returncode != 0


def run_module(args, tmp, bin_dir, prefix=()):
    """Runs the collection's device_setup module as Ansible would, on this
    host (prefix: what runs it, such as setpriv as an ordinary user); its
    result."""
    # The module and the program it runs, from the test's folder: an
    # ordinary user cannot reach into a clone in root's 0700 home.
    module = os.path.join(tmp, os.path.basename(MODULE))
    program = os.path.join(tmp, "device-setup")
    for source, copy in ((MODULE, module), (os.path.join(bin_dir, "device-setup"), program)):
        shutil.copy2(source, copy)
        os.chmod(copy, 0o755)
    args = dict(args, executable=program,
                _ansible_check_mode=False, _ansible_diff=False)
    path = os.path.join(tmp, "args.json")
    with open(path, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
    os.chmod(path, 0o644)
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    os.chmod(home, 0o777)
    r = subprocess.run(list(prefix) + ["/usr/bin/python3", module, path],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, HOME=home), cwd=home)
    return json.loads(r.stdout)


def hold_port(prefix=(), seconds=60):
    """A python3 holding UDP port 25832 for seconds (prefix: what runs it,
    such as nsenter into a host), once it is bound."""
    holder = subprocess.Popen(
        list(prefix) + ["python3", "-c",
                        "import socket,time\n"
                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        "s.bind(('0.0.0.0',25832))\nprint('bound',flush=True)\n"
                        "time.sleep(%s)" % seconds],
        stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
    if holder.stdout.readline() != "bound\n":
        holder.kill()
        holder.wait()
        raise RuntimeError("the port's holder did not bind it")
    return holder


def window_unavailable(bin_dir):
    """Why the window cannot be tested here, or None."""
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        return "no Xvfb or xdotool"
    if not os.path.exists(os.path.join(bin_dir, "device-setup-gui.so")):
        return "built without the window"
    return None


class Window:
    """device-setup's window on an X server of its own, with the trace a
    user would read off the screen (QD_GUI_TRACE lines: "kind: text")."""

    def __init__(self, program, tmp, prefix=(), beside=None):
        """prefix: what runs the program (setpriv as an ordinary user, who
        must be able to write tmp); beside: an open Window whose X server
        this one shares, a second window on the same screen."""
        self.program = program
        self.prefix = list(prefix)
        self.beside = beside
        self.trace = os.path.join(tmp, "trace-%d" % time.monotonic_ns())
        display = beside.env["DISPLAY"] if beside else ":%d" % (300 + os.getpid() % 600)
        self.env = dict(os.environ, DISPLAY=display, QD_GUI_TRACE=self.trace)

    def __enter__(self):
        self.xvfb = None
        if not self.beside:
            self.xvfb = subprocess.Popen(["Xvfb", self.env["DISPLAY"], "-nolisten", "tcp"],
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL,
                                         preexec_fn=die_with_parent)
            time.sleep(0.5)
        self.app = subprocess.Popen(self.prefix + [self.program], env=self.env,
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL,
                                    preexec_fn=die_with_parent)
        return self

    def __exit__(self, *exc):
        self.app.kill()
        self.app.wait()
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()

    def traced(self, kind):
        """The texts of the trace lines of one kind, so far."""
        if not os.path.exists(self.trace):
            return []
        with open(self.trace) as f:
            return [l.rstrip("\n")[len(kind) + 2:] for l in f
                    if l.startswith(kind + ": ")]

    def wait_for(self, kind, count=1, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.traced(kind)) < count:
            time.sleep(0.1)
        return self.traced(kind)

    def device_choice(self):
        """The device list of the window's last scan, once there is one:
        (the selected entry, the labels), or None when it never scanned."""
        choices = self.wait_for("choice")
        if not choices:
            return None
        selected, labels = choices[-1].split(" ", 1)
        return selected, labels.split("|")

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, check=True,
                              capture_output=True, text=True, timeout=30).stdout


def martian_count():
    """The kernel's martian-source count: one number for the whole
    machine, whichever namespace the packets came to."""
    with open("/proc/net/stat/rt_cache") as f:
        lines = f.read().splitlines()
    column = lines[0].split().index("in_martian_src")
    return sum(int(l.split()[column], 16) for l in lines[1:])


# Frames to the peer's address, sent as fast as a small loop goes, each
# one a drop where it arrives: from 0.0.0.0 (a martian source), from a
# foreign subnet (the peer's reverse-path filter), and from the peer's
# own subnet to a port its firewall drops.
_NOISE_SENDER = r"""
import socket, struct, sys, time
card, mac, ip = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), sys.argv[3]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((card, 0))
own = s.getsockname()[4][:6]
def frame(src, port):
    udp = struct.pack("!HHHH", 9, port, 8 + 4, 0) + b"noise"[:4]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         socket.inet_aton(src), socket.inet_aton(ip))
    words = struct.unpack("!10H", header)
    total = sum(words)
    total = (total & 0xffff) + (total >> 16)
    header = header[:10] + struct.pack("!H", ~total & 0xffff) + header[12:]
    return mac + own + b"\x08\x00" + header + udp
frames = [frame("0.0.0.0", 9), frame("10.88.0.5", 9), frame("10.77.0.1", 25832)]
print("sending", flush=True)
while True:
    for f in frames:
        s.send(f)
    time.sleep(0.0005)
"""


class MartianNoise:
    """Another lab beside the test's hosts: two namespaces of its own on
    one veth pair, one sending the other without pause martian-source
    packets, packets its reverse-path filter drops and packets its
    firewall drops (to port 25832, the tool's own), so that a
    machine-wide counter runs while the tests do and any reading of
    another namespace's counters would show."""

    def __init__(self):
        self.sender = HostNamespace()
        self.receiver = HostNamespace()
        self.sender.run("ip link add mn0 type veth peer name mn1 netns %d"
                        % self.receiver.holder.pid)
        self.sender.run("ip link set mn0 up")
        self.receiver.run("ip addr add 10.77.0.2/24 dev mn1; ip link set mn1 up; "
                          "echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter; "
                          "echo 1 > /proc/sys/net/ipv4/conf/mn1/rp_filter; "
                          "nft add table inet noise; "
                          "nft add chain inet noise input '{ type filter hook input"
                          " priority 0; policy accept; }'; "
                          "nft add rule inet noise input udp dport 25832 drop")
        # Not from /sys: it shows the namespace it was mounted in.
        mac = self.receiver.run("ip -o link show mn1").stdout.decode().split(
            "link/ether ")[1].split()[0]
        self.proc = subprocess.Popen(
            self.sender.prefix() + [sys.executable, "-c", _NOISE_SENDER, "mn0", mac,
                                    "10.77.0.2"],
            stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        if self.proc.stdout.readline() != "sending\n":
            raise RuntimeError("the martian noise did not start")
        before = martian_count(), self.receiver_rp_drops()
        for _ in range(200):
            now = martian_count(), self.receiver_rp_drops()
            if now[0] > before[0] and now[1] > before[1]:
                return
            time.sleep(0.01)
        raise RuntimeError("the noise reaches no martian or reverse-path counter")

    def receiver_rp_drops(self):
        """The reverse-path drops the receiving namespace counts."""
        text = self.receiver.run("cat /proc/net/netstat").stdout.decode().splitlines()
        for names, values in zip(text[::2], text[1::2]):
            if names.startswith("TcpExt:"):
                return int(values.split()[names.split().index("IPReversePathFilter")])
        return 0

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.receiver.stop()
        self.sender.stop()
