#!/usr/bin/env python3
"""Hosts for the reliability suite: network namespaces on one bridge.

Every name the suite makes starts with PREFIX and the owning process's pid
("oxh-<pid>-<host>"), so that `netns.py cleanup` finds what a killed run left
behind. The bridge lives in a namespace of its own ("...-sw"): the machine's own
namespace gets no device and no address, and the hosts reach only each other.
A host's link is a veth pair, or, for a host whose link is to be delayed (this
kernel has no netem), a tap in the host and a tap on the bridge joined by two
vde_switch processes and a wirefilter between them. Cuts and packet loss are
nftables rules in the host's namespace.

    netns.py cleanup [--all]   namespaces (and their processes) of dead owners; --all: every one
"""
import os
import signal
import socket
import subprocess
import sys
import time

PREFIX = "oxh-"
SUBNET = "10.231.0."   # inside the suite's namespaces only
NFT_TABLE = "oxh"


def sh(*argv, check=True, input=None):
    r = subprocess.run(list(argv), capture_output=True, text=True, input=input)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r


def namespaces():
    out = sh("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def kill_namespace(ns):
    """SIGKILL to every process in the namespace, then the namespace itself."""
    for _ in range(50):
        pids = [int(p) for p in sh("ip", "netns", "pids", ns, check=False).stdout.split()]
        if not pids:
            break
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    sh("ip", "netns", "del", ns, check=False)


def owner_alive(ns):
    try:
        pid = int(ns[len(PREFIX):].split("-", 1)[0])
    except ValueError:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"reliability" in f.read()
    except OSError:
        return False


def cleanup(everything=False, owner=None):
    """Removes the suite's namespaces: of `owner`, of dead owners, or (everything) all of them."""
    gone = []
    for ns in namespaces():
        if not ns.startswith(PREFIX):
            continue
        mine = owner is not None and ns.startswith("%s%d-" % (PREFIX, owner))
        if mine or everything or (owner is None and not owner_alive(ns)):
            kill_namespace(ns)
            gone.append(ns)
    return gone


def missing_capability():
    """Why hosts cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, nftables)"
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":") + [
                "/usr/sbin", "/sbin", "/usr/bin"]):
            return "%s not found (scripts/install-deps.sh installs it)" % tool
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun missing (the delayed links are taps)"
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        sh("ip", "netns", "add", probe)
        sh("ip", "netns", "exec", probe, "nft", "add", "table", "inet", NFT_TABLE)
        sh("ip", "netns", "exec", probe, "ip", "tuntap", "add", "dev", "t0", "mode", "tap")
    except RuntimeError as e:
        return "cannot make a namespace with nftables and a tap: %s" % e
    finally:
        sh("ip", "netns", "del", probe, check=False)
    return None


class Host:
    def __init__(self, net, name, index, vde):
        self.net, self.name, self.vde = net, name, vde
        self.ns = "%s%d-%s" % (PREFIX, net.owner, name)
        self.ip = SUBNET + str(index)
        self.mac = "02:0a:e7:00:00:%02x" % index
        self.port_dev = "h-" + name  # its end on the bridge
        self.mgmt = None

    def argv(self, argv):
        return ["ip", "netns", "exec", self.ns] + list(argv)

    def run(self, *argv, check=True, input=None):
        return sh(*self.argv(argv), check=check, input=input)

    # ------------------------------------------------------------ faults

    def nft(self, rules):
        """Replaces the host's filter with `rules` (lines for both chains: "input ..." / "output ...")."""
        doc = ["table inet %s {" % NFT_TABLE,
               " chain input { type filter hook input priority 0; policy accept;"]
        doc += ["  " + r[len("input "):] for r in rules if r.startswith("input ")]
        doc += [" }", " chain output { type filter hook output priority 0; policy accept;"]
        doc += ["  " + r[len("output "):] for r in rules if r.startswith("output ")]
        doc += [" }", "}"]
        self.run("nft", "delete", "table", "inet", NFT_TABLE, check=False)
        self.run("nft", "-f", "-", input="\n".join(doc) + "\n")

    def cut(self, others):
        ips = ", ".join(o.ip for o in others)
        self.nft(["input ip saddr { %s } drop" % ips, "output ip daddr { %s } drop" % ips])

    def loss(self, percent):
        self.nft(["input numgen random mod 100 < %d drop" % percent,
                  "output numgen random mod 100 < %d drop" % percent])

    def heal(self):
        self.run("nft", "delete", "table", "inet", NFT_TABLE, check=False)
        if self.vde:
            self.delay(0, 0)

    def delay(self, ms, jitter):
        """Both directions of the link: ms +- jitter (uniform), through the wirefilter."""
        if not self.vde:
            raise RuntimeError(self.name + " has no delayable link")
        cmd = ("delay %d+%d" % (ms, jitter)) if ms else "delay 0"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            s.recv(4096)  # banner and prompt
            s.sendall(cmd.encode() + b"\n")
            time.sleep(0.2)
            answer = s.recv(4096).decode(errors="replace")
        if "Success" not in answer:
            raise RuntimeError("wirefilter %s: %r -> %r" % (self.name, cmd, answer))


class Net:
    """One bridge and the hosts on it, all removed by close() (and by cleanup() if we die)."""

    def __init__(self, workdir, start):
        self.owner = os.getpid()
        self.dir = os.path.join(workdir, "net")
        os.makedirs(self.dir, exist_ok=True)
        self.start = start  # start(name, argv, log) -> Popen with stdin a pipe kept open (vde_switch ends at EOF)
        self.hosts = []
        self.sw = "%s%d-sw" % (PREFIX, self.owner)
        self.procs = []
        sh("ip", "netns", "add", self.sw)
        self._quiet(self.sw)
        sh("ip", "-n", self.sw, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.sw, "link", "set", "br0", "up")

    @staticmethod
    def _quiet(ns):
        # No IPv6 (no router solicitations, no duplicate address probes) and loopback up.
        for k in ("all", "default"):
            sh("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % k, check=False)
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def add(self, name, vde=False):
        h = Host(self, name, len(self.hosts) + 10, vde)
        sh("ip", "netns", "add", h.ns)
        self.hosts.append(h)
        self._quiet(h.ns)
        if not vde:
            sh("ip", "link", "add", "name", "eth0", "netns", h.ns, "address", h.mac, "type", "veth",
               "peer", "name", h.port_dev, "netns", self.sw)
        else:
            sh("ip", "-n", h.ns, "tuntap", "add", "dev", "eth0", "mode", "tap")
            sh("ip", "-n", h.ns, "link", "set", "eth0", "address", h.mac)
            sh("ip", "-n", self.sw, "tuntap", "add", "dev", h.port_dev, "mode", "tap")
            inner = os.path.join(self.dir, name + ".host")
            outer = os.path.join(self.dir, name + ".bridge")
            h.mgmt = os.path.join(self.dir, name + ".wirefilter")
            log = os.path.join(self.dir, name + ".vde.log")
            for ns, sock, dev in ((h.ns, inner, "eth0"), (self.sw, outer, h.port_dev)):
                p = self.start("vde-" + name, ["ip", "netns", "exec", ns, "vde_switch", "-s", sock, "-t", dev],
                               log)
                self.procs.append(p)
            for sock in (inner, outer):
                wait(lambda sock=sock: os.path.exists(os.path.join(sock, "ctl")), "vde_switch " + sock)
            p = self.start("wirefilter-" + name, ["ip", "netns", "exec", self.sw, "wirefilter", "-v",
                                                   inner + ":" + outer, "-M", h.mgmt], log)
            self.procs.append(p)
            wait(lambda: os.path.exists(h.mgmt), "wirefilter " + name)
        sh("ip", "-n", self.sw, "link", "set", h.port_dev, "master", "br0")
        sh("ip", "-n", self.sw, "link", "set", h.port_dev, "up")
        sh("ip", "-n", h.ns, "addr", "add", h.ip + "/24", "dev", "eth0")
        sh("ip", "-n", h.ns, "link", "set", "eth0", "up")
        return h

    def finish(self):
        """Static ARP entries everywhere: no broadcast resolution on the shared bridge."""
        for h in self.hosts:
            for o in self.hosts:
                if o is not h:
                    sh("ip", "-n", h.ns, "neigh", "replace", o.ip, "lladdr", o.mac, "dev", "eth0", "nud", "permanent")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        cleanup(owner=self.owner)

    def left(self):
        """Our namespaces still there (after close: none)."""
        return [ns for ns in namespaces() if ns.startswith("%s%d-" % (PREFIX, self.owner))]


def wait(fn, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if fn():
            return
        time.sleep(0.05)
    raise RuntimeError(what + " did not come up")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "cleanup":
        for ns in cleanup(everything="--all" in sys.argv):
            print("removed " + ns)
        sys.exit(0)
    print(__doc__)
    sys.exit(2)
