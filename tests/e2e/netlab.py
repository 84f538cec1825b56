"""Network namespaces for the end-to-end tests: a host namespace of the
test's own with device namespaces behind veth pairs, each running
device-sim.

A test script calls enter_private_namespace() first thing: it re-runs the
script under `unshare --net`, so the host side is a namespace of its own
and nothing leaves it.  Then each Net adds one card h<N> (or a name of the
test's choosing) on 10.20.<N>.0/24 with the simulator behind it at
10.20.<N>.2.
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


class Net:
    """One device namespace behind host card `card`, running device-sim
    with the given --device specs (and any further arguments)."""

    def __init__(self, n, specs, tmp, bin_dir, card=None, extra=()):
        self.n = n
        self.card = card or "h%d" % n
        peer = "d%d" % n
        self.log = os.path.join(tmp, "sim%d.log" % n)
        ready = os.path.join(tmp, "sim%d.ready" % n)
        args = " ".join(["--device '%s'" % s for s in specs] + list(extra))
        script = (
            "set -e; while ! ip link show %s >/dev/null 2>&1; do sleep 0.02; done; "
            "ip link set lo up; ip addr add 10.20.%d.2/24 dev %s; ip link set %s up; "
            "exec %s/device-sim --log %s --ready %s %s"
            % (peer, n, peer, peer, bin_dir, self.log, ready, args))
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script],
                                     preexec_fn=die_with_parent,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            try:
                if os.readlink("/proc/%d/ns/net" % self.proc.pid) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        subprocess.run(["ip", "link", "add", self.card, "type", "veth", "peer",
                        "name", peer, "netns", str(self.proc.pid)], check=True)
        subprocess.run(["ip", "addr", "add", "10.20.%d.1/24" % n, "dev", self.card],
                       check=True)
        subprocess.run(["ip", "link", "set", self.card, "up"], check=True)
        for _ in range(1000):
            if os.path.exists(ready):
                break
            time.sleep(0.01)
        else:
            raise RuntimeError("device-sim on network %d did not start" % n)
        # The device side comes up a moment after the host side.
        for _ in range(300):
            if b"state UP" in subprocess.run(["ip", "link", "show", self.card],
                                             capture_output=True).stdout:
                break
            time.sleep(0.01)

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

    def __init__(self, program, tmp):
        self.program = program
        self.trace = os.path.join(tmp, "trace-%d" % time.monotonic_ns())
        self.env = dict(os.environ, DISPLAY=":%d" % (300 + os.getpid() % 600),
                        QD_GUI_TRACE=self.trace)

    def __enter__(self):
        self.xvfb = subprocess.Popen(["Xvfb", self.env["DISPLAY"], "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
        time.sleep(0.5)
        self.app = subprocess.Popen([self.program], env=self.env,
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL,
                                    preexec_fn=die_with_parent)
        return self

    def __exit__(self, *exc):
        self.app.kill()
        self.app.wait()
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

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, check=True,
                              capture_output=True, text=True, timeout=30).stdout
