#!/usr/bin/env python3
"""Whole-system reliability run: three real ordanix daemons in distributed mode
sharing one console (PostgreSQL with three tenants, the PHP console stand-in, the
node, schedule-server and IA-proxy stand-ins), for a window of SECONDS.

Usage: suite.py --build DIR --mode locks|faults [--lock redis|redlock]
                [--seconds N] [--out DIR] [--keep]
       suite.py --rejudge OUT/summary.json     (the memory verdicts again)

--mode locks   no faults; with "redlock" there are three Redis servers and the
               third is stopped half-way. Checks: no two runs of one key overlap
               across hosts, every (tenant, 10 s slot) of "index" ran exactly once
               with either lock (the stand-in's runs end at once, well inside the
               0-799 ms spread: the winner's hold keeps the others off), the
               framework scheduler's slots likewise, no resource's update-state
               command ran on two hosts within the lock's life, and no lock attempt
               failed at error level while a quorum was up (losers log at info).
--mode faults  "redis" lock; during the window: the configuration file rewritten
               every 3 s, the log rotating every few seconds (log.max_size 1 MB,
               driven by numbered REST requests), a node that hangs, PostgreSQL
               restarted, Redis restarted, the schedule server killed and started
               again, the endpoint's file system (a tmpfs) filled. Checks: recovery
               within one period after each fault, no lost log line (every backup
               is copied aside as it appears), memory and descriptors flat.

Every check prints one line "[check] PASS|FAIL name: detail"; the figures go to
OUT/summary.json. Exit status 1 when a check failed. The stand-ins' files, the
daemons' logs and outputs stay in OUT (a temporary directory unless --out).
"""
import argparse
import atexit
import gzip
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
DEMO = os.path.join(REPO, "scripts", "demo")
sys.path.insert(0, DEMO)
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import scene  # noqa: E402  (the demo's peer answers: node ping, rule states, IA proxy)

PYTHON = sys.executable
PEER = os.path.join(FIXTURES, "rpc_peers", "xmlrpc_peer.py")
TENANTS = [("m", "cc-demo-main", "console", "1"), ("n", "cc-demo-north", "north", "2"),
           ("s", "cc-demo-south", "south", "3")]  # (uuid prefix, cc_uuid, database, tenant id)
SLEEP_MS = 0           # console runs end at once, inside the 0-799 ms spread of the hosts' attempts
STATE_PERIOD = 9       # cron.state_task_interval
INDEX_PERIOD = 10
LOCK_LIFE = {"redis": 8.5, "redlock": 8.0}
# A state lock is never released: when the hosts' next attempts come less than the lock's
# life after the last taking (the 0-499 ms pause and the node ping vary), every host skips
# that period. A change thus reaches the database within one period plus the lock's life.
STATE_RECOVERY = STATE_PERIOD + 8.5 + 2
SPAWN_SLACK = 1.0      # lock taken -> php's own start time, on a loaded machine
DISK_RESERVE = 20 * 1024 * 1024

CHECKS = []
PROCS = []             # (name, Popen) of everything we started, stopped at exit
MOUNTS = []


def check(name, ok, detail=""):
    CHECKS.append({"name": name, "ok": bool(ok), "detail": detail})
    print("[check] %s %s: %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)


def note(text):
    print("[suite %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def free_ports(n, host="127.0.0.1"):
    ss = [socket.socket() for _ in range(n)]
    for s in ss:
        s.bind((host, 0))
    ports = [s.getsockname()[1] for s in ss]
    for s in ss:
        s.close()
    return ports


def free_port_on(hosts):
    for _ in range(200):
        p = random.randint(20000, 39999)
        ok = True
        for h in hosts:
            s = socket.socket()
            try:
                s.bind((h, p))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return p
    raise RuntimeError("no free port")


def wait_for(what, fn, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if fn():
                return True
        except Exception:  # noqa: BLE001  (not up yet)
            pass
        time.sleep(0.05)
    raise RuntimeError(what + " did not come up")


def listening(port, host="127.0.0.1"):
    with socket.create_connection((host, port), timeout=0.5):
        return True


def start(name, argv, log, **kw):
    f = open(log, "ab")
    p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
    f.close()
    PROCS.append((name, p))
    return p


def stop(p, sig=signal.SIGTERM, timeout=15):
    if p.poll() is not None:
        return p.returncode
    p.send_signal(sig)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait()


def cleanup():
    for name, p in reversed(PROCS):
        if p.poll() is None:
            try:
                if getattr(p, "own_group", False):
                    os.killpg(p.pid, signal.SIGKILL)
                else:
                    stop(p, signal.SIGINT if name == "postgres" else signal.SIGTERM, 10)
            except OSError:
                pass
    while MOUNTS:
        subprocess.run(["umount", "-l", MOUNTS.pop()], check=False)


def as_nobody(argv):
    if os.getuid() == 0:
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv
    return argv


def read_jsonl(path):
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return out


def log_time(text):
    """2024-03-05T14:07:09.123+0800 (or ...Z) as seconds since 1970."""
    m = re.match(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d+)(Z|[+-]\d{4})$", text or "")
    if not m:
        return float("nan")
    y, mo, d, h, mi, s, ms, z = m.groups()
    import calendar
    t = calendar.timegm((int(y), int(mo), int(d), int(h), int(mi), int(s))) + int(ms) / 1000.0
    if z != "Z":
        off = int(z[1:3]) * 3600 + int(z[3:5]) * 60
        t -= off if z[0] == "+" else -off
    return t


# ---------------------------------------------------------------- the console

class Postgres:
    def __init__(self, root):
        self.dir = os.path.join(root, "pg")
        os.makedirs(self.dir)
        self.port = free_ports(1)[0]
        self.password = "".join(random.choice("abcdefghijkmnpqrstuvwxyz23456789") for _ in range(20))
        self.bin = sorted((d for d in os.listdir("/usr/lib/postgresql")), key=lambda v: [int(x) for x in v.split(".")])
        self.bin = "/usr/lib/postgresql/%s/bin" % self.bin[-1]
        self.log = os.path.join(root, "servers", "postgresql.log")
        pw = os.path.join(self.dir, "pwfile")
        with open(pw, "w") as f:
            f.write(self.password + "\n")
        if os.getuid() == 0:
            shutil.chown(self.dir, "nobody", "nogroup")
            shutil.chown(pw, "nobody", "nogroup")
        subprocess.run(as_nobody([self.bin + "/initdb", "-D", self.dir + "/data", "-U", "console", "--pwfile=" + pw,
                                  "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync",
                                  "--locale=C"]), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(pw)
        with open(self.dir + "/data/postgresql.conf", "a") as f:
            f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\nfsync = off\n"
                    "max_connections = 300\n" % (self.port, self.dir))
        self.proc = None
        self.start()

    def start(self):
        self.proc = start("postgres", as_nobody([self.bin + "/postgres", "-D", self.dir + "/data"]), self.log)
        wait_for("PostgreSQL", lambda: subprocess.run(["pg_isready", "-q", "-h", self.dir, "-p", str(self.port)])
                 .returncode == 0)

    def stop(self):
        stop(self.proc, signal.SIGINT, 30)  # fast shutdown: sessions are ended

    def psql(self, db, *args, check=True):
        return subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-p", str(self.port),
                               "-U", "console", "-d", db] + list(args), check=check, capture_output=True, text=True)


class Peer:
    """One xmlrpc_peer.py on a fixed port, so that it can be killed and started again."""

    def __init__(self, root, name, tls=None):
        self.name, self.tls = name, tls
        self.dir = os.path.join(root, "peers", name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_ports(1)[0]
        self.log = os.path.join(root, "servers", name + ".log")
        self.proc = None
        self.start()

    def start(self):
        try:
            os.remove(os.path.join(self.dir, "port"))
        except FileNotFoundError:
            pass
        argv = [PYTHON, PEER, "--dir", self.dir, "--port", str(self.port)]
        if self.tls:
            argv += ["--cert", self.tls[0], "--key", self.tls[1]]
        self.proc = start(self.name, argv, self.log)
        wait_for(self.name, lambda: os.path.exists(os.path.join(self.dir, "port")))

    def behave(self, doc):
        scene.write(os.path.join(self.dir, "behaviour.json"), doc)

    def calls(self):
        return read_jsonl(os.path.join(self.dir, "calls.jsonl"))


class Redis:
    def __init__(self, root, host, port, name):
        self.host, self.port, self.name = host, port, name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(root, "servers", name + ".log")
        self.proc = None
        self.start()

    def start(self):
        self.proc = start(self.name, ["redis-server", "--bind", self.host, "--port", str(self.port), "--save", "",
                                      "--appendonly", "no", "--dir", self.dir, "--daemonize", "no"], self.log)
        wait_for(self.name, lambda: listening(self.port, self.host))

    def stop(self):
        stop(self.proc, signal.SIGKILL)


class Console:
    """The shared console: databases, stand-ins, lock servers, the PHP tree."""

    def __init__(self, root, lock, endpoint_fs):
        self.root = root
        os.makedirs(os.path.join(root, "servers"))
        self.pg = Postgres(root)
        cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.nodes = {n: Peer(root, n) for n in ("node-a", "node-b")}
        self.iaproxy = Peer(root, "iaproxy")
        self.sched = Peer(root, "sched", (cert, key))
        self.step = 1  # scene step: the rules' statuses; not a multiple of 3 (no token expiry on the first call)
        self.behave()
        if lock == "redlock":
            hosts = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
            port = free_port_on(hosts)
            self.redis = [Redis(root, h, port, "redis-%d" % i) for i, h in enumerate(hosts)]
        else:
            self.redis = [Redis(root, "127.0.0.1", free_ports(1)[0], "redis-0")]

        # Key material shared by the hosts; the schedule server's credentials encrypted with it.
        self.keys = os.path.join(root, "keys")
        os.makedirs(self.keys)
        out = subprocess.run([PYTHON, os.path.join(DEMO, "keys.py"), self.keys, "pwd=demo-os-password",
                              "secret=demo-os-password", "token=token-initial"], check=True, capture_output=True,
                             text=True, env=dict(os.environ, DEMO_DB_PASSWORD=self.pg.password)).stdout
        enc = dict(line.split("=", 1) for line in out.splitlines())
        self.pg.psql("postgres", "-c", "CREATE DATABASE console", "-c", "CREATE DATABASE north",
                     "-c", "CREATE DATABASE south")
        off_port = free_ports(1)[0]
        for t, _, db, _ in TENANTS:
            self.pg.psql(db, "-f", os.path.join(FIXTURES, "schema", "console.sql"), "-v", "t=" + t,
                         "-v", "node_a_port=%d" % self.nodes["node-a"].port,
                         "-v", "node_b_port=%d" % self.nodes["node-b"].port, "-v", "off_port=%d" % off_port,
                         "-v", "sched_port=%d" % self.sched.port, "-v", "sched_pwd=" + enc["pwd"],
                         "-v", "sched_secret=" + enc["secret"], "-v", "sched_token=" + enc["token"],
                         "-f", os.path.join(DEMO, "tenant.sql"))
        self.pg.psql("console", "-v", "main_cc=cc-demo-main", "-v", "north_cc=cc-demo-north",
                     "-v", "south_cc=cc-demo-south", "-f", os.path.join(DEMO, "main.sql"))

        # The PHP console, on a small file system of its own when it is to be filled.
        base = os.path.join(root, "endpoint-fs")
        os.makedirs(base)
        if endpoint_fs:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", base], check=True)
            MOUNTS.append(base)
        self.fs = base
        self.console = os.path.join(base, "console")
        os.makedirs(self.console)
        for d in ("wwwroot", "webapi"):
            shutil.copytree(os.path.join(FIXTURES, "console", d), os.path.join(self.console, d))
        self.endpoint = os.path.join(self.console, "wwwroot", "app", "cron")
        self.record = os.path.join(root, "runs.jsonl")

    def behave(self):
        now = int(time.time())
        tenants = [t for t, _, _, _ in TENANTS]
        for n in self.nodes.values():
            n.behave(scene.ping(self.step))
        self.sched.behave(scene.sched(tenants, self.step, now))
        self.iaproxy.behave(scene.iaproxy(tenants, self.step))

    def expected_status(self, i):
        return scene.RULE_CYCLE[(self.step + i) % len(scene.RULE_CYCLE)]

    def rule_statuses(self, t, db):
        r = self.pg.psql(db, "-At", "-c", "SELECT state FROM backup_rule WHERE task_uuid = '%s-bk-a'" % t,
                         check=False)
        if r.returncode != 0 or not r.stdout.strip():
            return None
        try:
            doc = json.loads(r.stdout.strip())
        except ValueError:
            return None
        return {v.get("status") for v in doc.values() if isinstance(v, dict)} if isinstance(doc, dict) else None

    def probe(self, timeout):
        """Moves the rules to their next statuses and waits until every tenant's database shows
        them (node ping, lock, rule query, rule write): seconds taken, None after `timeout`."""
        self.step += 1
        if self.step % 3 == 0:
            self.step += 1
        self.behave()
        t0 = time.time()
        while time.time() - t0 < timeout:
            if all(self.rule_statuses(t, db) == {self.expected_status(i)} for i, (t, _, db, _) in enumerate(TENANTS)):
                return time.time() - t0
            time.sleep(0.25)
        return None

    def records(self):
        return read_jsonl(self.record)


# ---------------------------------------------------------------- the hosts

def toml(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Daemon:
    def __init__(self, root, name, build, console, lock, faults, sanitizer_env):
        self.name, self.console, self.lock = name, console, lock
        self.root = os.path.join(root, name)
        for d in ("bin", "lib", "etc", "logs", "archivedir", "work"):
            os.makedirs(os.path.join(self.root, d))
        shutil.copy2(os.path.join(build, "bin", "ordanix"), os.path.join(self.root, "bin"))
        shutil.copy2(os.path.join(build, "lib", "libordanix_daemon.so"), os.path.join(self.root, "lib"))
        for k in (".cc", ".env"):
            shutil.copy2(os.path.join(console.keys, k), os.path.join(self.root, "etc", k))
        self.api_port = free_ports(1)[0]
        self.max_size = 1 if faults else 128
        self.conf = os.path.join(self.root, "etc", "vokt.toml")
        self.rewrites = 0
        self.write_conf()
        self.env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "CONSOLE_DAEMON")}
        self.env.update(sanitizer_env)
        self.env.update(CONSOLE_RECORD=console.record, CONSOLE_SLEEP_MS=str(SLEEP_MS), CONSOLE_DAEMON=name)
        self.out = os.path.join(self.root, "daemon.out")
        self.saved = os.path.join(self.root, "saved-backups")
        os.makedirs(self.saved)
        self.proc = None

    def settings(self):
        c, r = self.console, self.console.redis
        servers = ""
        if self.lock == "redlock":
            servers = "\n[servers]\nhosts = [%s]\n" % ", ".join(toml(x.host) for x in r)
        return (
            "[cron]\nenabled = true\nendpoint_dir = %s\ncron_mode = \"distributed\"\ndistributed_lock = %s\n"
            "state_task_interval = %d\nmax_start_up_time = 3000\ncron_index_interval = 300\n"
            "max_pool_size = %d\n\n"
            "[db]\ndriver = \"postgres\"\nhost = \"127.0.0.1\"\nport = %d\nssl = false\nplain = true\n"
            "user = \"console\"\ndb_name = \"console\"\n\n"
            "[redis]\ntype = \"node\"\nhost = %s\nport = %d\nuser = \"\"\nping_timeout = 1\nread_write_timeout = 1\n"
            "%s\n[iaproxy]\nip = \"127.0.0.1\"\nport = %d\n\n[push]\nenabled = false\n\n"
            "[log]\nlevel = 0\npath = %s\narchive_dir = %s\nlog_stdout = false\nmax_size = %d\n\n"
            "[service]\nip = \"127.0.0.1\"\nport = %d\n\n[perfprof]\nenabled = false\n"
            # A different value at each rewrite, so that each one is a real change.
            % (toml(c.endpoint), toml(self.lock), STATE_PERIOD, 1500 - self.rewrites % 2, c.pg.port,
               toml(r[0].host), r[0].port, servers, c.iaproxy.port, toml(os.path.join(self.root, "logs")),
               toml(os.path.join(self.root, "archivedir")), self.max_size, self.api_port))

    def write_conf(self):
        # In place: the watch follows the file, and a replaced file would end it.
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(self.settings())

    def rewrite(self):
        self.rewrites += 1
        self.write_conf()

    def start(self):
        self.proc = start(self.name, [os.path.join(self.root, "bin", "ordanix"), "-c", self.conf], self.out,
                          cwd=os.path.join(self.root, "work"), env=self.env, start_new_session=True)
        self.proc.own_group = True

    def stop(self):
        """SIGTERM to the group, SIGKILL after 15 s: exit status, processes of the group left after."""
        p = self.proc
        os.killpg(p.pid, signal.SIGTERM)
        try:
            rc = p.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            rc = p.wait()
        try:
            os.killpg(p.pid, signal.SIGKILL)  # php children it does not wait for
        except ProcessLookupError:
            pass
        left = 0
        for _ in range(100):
            left = len(group_members(p.pid))
            if not left:
                break
            time.sleep(0.05)
        return rc, left

    def logged(self, msg):
        return [e for e in read_jsonl(os.path.join(self.root, "logs", "ordanix.log")) if e.get("msg") == msg]

    def output(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()


def group_members(pgid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(int(name))
    return out


# ---------------------------------------------------------------- observers

def tcp_sockets():
    """{socket inode: (local port, remote port)} of every TCP socket of the machine."""
    out = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    x = line.split()
                    out[x[9]] = (int(x[1].rsplit(":", 1)[1], 16), int(x[2].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return out


class Sampler(threading.Thread):
    """RSS (kB) and open descriptors of each daemon process, every 5 s; TCP sockets by the
    peer they lead to."""

    def __init__(self, daemons, peers):
        super().__init__(daemon=True)
        self.daemons, self.samples, self.halt, self.peers = daemons, [], threading.Event(), peers

    def run(self):
        while not self.halt.wait(5):
            tcp = tcp_sockets()
            for d in self.daemons:
                try:
                    with open("/proc/%d/status" % d.proc.pid) as f:
                        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                    kinds = {}
                    for fd in os.listdir("/proc/%d/fd" % d.proc.pid):
                        try:
                            target = os.readlink("/proc/%d/fd/%s" % (d.proc.pid, fd))
                        except OSError:
                            continue
                        kind = target.split(":", 1)[0] if ":" in target else "file"
                        if kind == "socket" and target[8:-1] in tcp:
                            lp, rp = tcp[target[8:-1]]
                            kind = "tcp:" + self.peers.get(rp, "listen" if lp == d.api_port else "port %d" % rp)
                        kinds[kind] = kinds.get(kind, 0) + 1
                except (OSError, AttributeError):
                    continue
                self.samples.append((time.time(), d.name, rss, sum(kinds.values()), kinds))


class BackupSaver(threading.Thread):
    """Copies each rotated, compressed log backup aside once it is complete: only 30 are kept."""

    def __init__(self, daemons):
        super().__init__(daemon=True)
        self.daemons, self.halt, self.copied = daemons, threading.Event(), {d.name: set() for d in daemons}

    def sweep(self):
        for d in self.daemons:
            logs = os.path.join(d.root, "logs")
            for name in sorted(os.listdir(logs)):
                if not name.endswith(".log.gz") or name in self.copied[d.name]:
                    continue
                if os.path.exists(os.path.join(logs, name[:-3])):
                    continue  # still being compressed
                src = os.path.join(logs, name)
                try:
                    with gzip.open(src) as f:
                        data = f.read()
                except (OSError, EOFError):
                    continue  # not whole yet
                with open(os.path.join(d.saved, name[:-3]), "wb") as f:
                    f.write(data)
                self.copied[d.name].add(name)

    def run(self):
        while not self.halt.wait(0.3):
            self.sweep()


class RestDriver(threading.Thread):
    """Numbered GET requests to one daemon's REST API, padded so that the 1 MB log rotates every
    few seconds. Each answered number must be in the log exactly once ("[encoding-filter]")."""

    PAD = "p" * 1500

    def __init__(self, daemon, rate):
        super().__init__(daemon=True)
        self.d, self.rate, self.halt = daemon, rate, threading.Event()
        self.answered, self.unanswered, self.seq = set(), set(), 0

    def run(self):
        conn = None
        next_t = time.time()
        while not self.halt.is_set():
            self.seq += 1
            n = self.seq
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.d.api_port, timeout=10)
                conn.request("GET", "/v2/uptime?seq=%s-%d&pad=%s" % (self.d.name, n, self.PAD),
                             headers={"Accept-Encoding": "gzip"})
                r = conn.getresponse()
                r.read()
                (self.answered if r.status == 200 else self.unanswered).add(n)
            except (OSError, http.client.HTTPException):
                self.unanswered.add(n)
                conn = None
                time.sleep(0.2)
            next_t += 1.0 / self.rate
            delay = next_t - time.time()
            if delay > 0:
                time.sleep(delay)
            else:
                next_t = time.time()


# ---------------------------------------------------------------- tallies

def runs_of(records, script, job=None):
    """{key: [(start, end, daemon)]} of one script; index.php by job ("index", "update_state")."""
    out = {}
    for r in records:
        if r.get("script") != script:
            continue
        argv = r["argv"]
        if script == "artisan":
            key = argv[2].split("=", 1)[1]
        elif argv[1] != job:
            continue
        else:
            key = argv[2] if job == "update_state" else argv[3]
        out.setdefault(key, []).append((r["start"], r["end"], r["daemon"]))
    for v in out.values():
        v.sort()
    return out


def overlaps(runs):
    n = 0
    for v in runs.values():
        for a, b in zip(v, v[1:]):
            if b[0] < a[1]:
                n += 1
    return n


def slot_counts(runs, keys, s0, s1, every=1):
    counts = {}
    for k in keys:
        for s in range(s0, s1):
            if s % every == 0:
                counts[(k, s)] = sum(1 for r in runs.get(k, []) if int(r[0] // INDEX_PERIOD) == s)
    return counts


def lock_violations(runs, life, excluded=()):
    """Pairs of consecutive runs of one resource on two hosts closer than the lock's life."""
    bad = []
    for k, v in runs.items():
        for a, b in zip(v, v[1:]):
            if a[2] == b[2] or any(x0 <= b[0] <= x1 for x0, x1 in excluded):
                continue
            if b[0] - a[0] < life - SPAWN_SLACK:
                bad.append((k, a, b))
    return bad


def first_after(runs, keys, t):
    """Seconds from t to the first run of each key that starts at or after t (the largest)."""
    worst = 0.0
    for k in keys:
        starts = [r[0] for r in runs.get(k, []) if r[0] >= t]
        if not starts:
            return None
        worst = max(worst, min(starts) - t)
    return worst


def memory_verdict(samples, seconds, sanitizer):
    """Judges one daemon's samples ({"t": seconds from the window's start, "rss_kb", "fds"}):
    (ok, text, figures). The first minute fills the connection pools (node, database and
    Redis connections, a wake-up pair per transfer loop), so the later minutes are the
    reference: the last minute's mean RSS within +10 % + 2 MiB of the second minute's; its
    least descriptors within +2 of the highest least of the minutes between, its most within
    +4 of their most. Descriptors come and go by some ten with the calls in flight; a leak
    raises the floor. Under a sanitizer RSS also holds the allocator's quarantine or shadow
    memory: not judged."""
    minutes = []
    for m in range(seconds // 60):
        xs = [x for x in samples if m * 60 <= x["t"] < (m + 1) * 60]
        if xs:
            minutes.append((sum(x["rss_kb"] for x in xs) / len(xs), min(x["fds"] for x in xs),
                            max(x["fds"] for x in xs)))
    if len(minutes) < 3:
        return True, "", {}
    first, ref, last = minutes[0], minutes[1], minutes[-1]
    peak_before = max(m[2] for m in minutes[1:-1])
    floor_before = max(m[1] for m in minutes[1:-1])
    rss_ok = bool(sanitizer) or last[0] <= ref[0] * 1.1 + 2048
    ok = rss_ok and last[1] <= floor_before + 2 and last[2] <= peak_before + 4
    figures = {"rss_minutes_kb": [round(m[0]) for m in minutes], "fd_minutes": [[m[1], m[2]] for m in minutes],
               "rss_peak_kb": max(x["rss_kb"] for x in samples)}
    text = ("RSS %.1f / %.1f / %.1f MiB (mean of the first / second / last minute%s), descriptors %d-%d / %d-%d / "
            "%d-%d (in between at most %d-%d)" % (first[0] / 1024, ref[0] / 1024, last[0] / 1024,
                                                   ", not judged under " + sanitizer if sanitizer else "",
                                                   first[1], first[2], ref[1], ref[2], last[1], last[2],
                                                   floor_before, peak_before))
    return ok, text, figures


def rejudge(path):
    """The memory verdicts of a finished run again, from its summary.json."""
    s = json.load(open(path))
    bad = 0
    for host in sorted({x["host"] for x in s["samples"]}):
        ok, text, _ = memory_verdict([x for x in s["samples"] if x["host"] == host], s["seconds"], s["sanitizer"])
        bad += not ok
        print("[check] %s %s memory and descriptors do not grow: %s" % ("PASS" if ok else "FAIL", host, text))
    return 1 if bad else 0


def daemon_log(d):
    """Every line of the daemon's log: the saved backups, oldest first, then the current file."""
    lines, bad = [], 0
    files = [os.path.join(d.saved, n) for n in sorted(os.listdir(d.saved))]
    files.append(os.path.join(d.root, "logs", "ordanix.log"))
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    lines.append(json.loads(line))
                except ValueError:
                    bad += 1
    return lines, bad, len(files) - 1


# ---------------------------------------------------------------- the run

def main():
    ap = argparse.ArgumentParser()
    if len(sys.argv) == 3 and sys.argv[1] == "--rejudge":
        return rejudge(sys.argv[2])
    ap.add_argument("--build", required=True)
    ap.add_argument("--mode", choices=("locks", "faults"), required=True)
    ap.add_argument("--lock", choices=("redis", "redlock"), default="redis")
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("RELIABILITY_SECONDS", "600")))
    ap.add_argument("--out")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    faults = args.mode == "faults"
    if faults and args.lock != "redis":
        ap.error("the fault run uses the redis lock")
    if faults and args.seconds < 240:
        ap.error("the fault run needs at least 240 s")
    seconds = max(30, args.seconds // 10 * 10)
    root = args.out or tempfile.mkdtemp(prefix="ordanix-reliability-")
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)  # PostgreSQL's user must reach its directory inside
    atexit.register(cleanup)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    note("directory %s, mode %s, lock %s, window %d s" % (root, args.mode, args.lock, seconds))

    so = subprocess.run(["ldd", os.path.join(args.build, "bin", "ordanix")], capture_output=True, text=True).stdout
    so += subprocess.run(["ldd", os.path.join(args.build, "lib", "libordanix_daemon.so")], capture_output=True,
                         text=True).stdout
    sanitizer = "tsan" if "libtsan" in so else "asan" if "libasan" in so else ""
    sanitizer_env = {
        "asan": {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=0:abort_on_error=0",
                 "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=0"},
        "tsan": {"TSAN_OPTIONS": "halt_on_error=0:second_deadlock_stack=1"},
    }.get(sanitizer, {})

    console = Console(root, args.lock, faults)
    daemons = [Daemon(root, "%s-%s" % (args.lock, c), args.build, console, args.lock, faults, sanitizer_env)
               for c in "abc"]
    for d in daemons:
        d.start()
    for d in daemons:
        wait_for(d.name + " starting its tenants", lambda d=d: len(d.logged("New CronTask")) >= len(TENANTS), 60)
    note("daemons up")
    peers = {console.pg.port: "postgres", console.sched.port: "sched", console.iaproxy.port: "iaproxy"}
    peers.update({n.port: name for name, n in console.nodes.items()})
    peers.update({r.port: "redis" for r in console.redis})
    sampler, saver = Sampler(daemons, peers), BackupSaver(daemons)
    sampler.start()
    saver.start()
    drivers = [RestDriver(d, 100) for d in daemons] if faults else []
    for r in drivers:
        r.start()

    t0 = (int(time.time()) // INDEX_PERIOD + 1) * INDEX_PERIOD + INDEX_PERIOD
    t1 = t0 + seconds
    while time.time() < t0:
        time.sleep(0.1)
    baseline = console.probe(60)
    note("window opens; baseline state round trip %s s" % (None if baseline is None else round(baseline, 2)))

    events = []   # (name, down from, back at, recovery of the state pipeline)
    stopped_redlock = None
    if faults:
        stop_rewrites = threading.Event()

        def rewriter():
            while not stop_rewrites.wait(3):
                for d in daemons:
                    d.rewrite()
        rw = threading.Thread(target=rewriter, daemon=True)
        rw.start()

        def at(frac):
            while time.time() < t0 + frac * seconds:
                time.sleep(0.1)

        def fault(name, down, up, hold):
            f0 = time.time()
            note("fault: " + name)
            down()
            time.sleep(hold)
            up()
            f1 = time.time()
            rec = console.probe(60)
            note("  back after %.1f s, state round trip %s s" % (f1 - f0, None if rec is None else round(rec, 2)))
            events.append({"name": name, "from": f0, "back": f1, "state_recovery": rec})

        hung = console.nodes["node-a"]
        at(0.15)
        fault("node-a hangs", lambda: hung.behave({"*": {"hang": True}}), lambda: None, 25)
        at(0.30)
        fault("PostgreSQL restarted", console.pg.stop, console.pg.start, 5)
        at(0.45)
        fault("Redis restarted", console.redis[0].stop, console.redis[0].start, 5)
        at(0.60)
        fault("schedule server killed", lambda: stop(console.sched.proc, signal.SIGKILL), console.sched.start, 15)
        at(0.75)
        fill = os.path.join(console.fs, "fill")

        def fill_disk():
            st = os.statvfs(console.fs)
            size = st.f_bavail * st.f_frsize - DISK_RESERVE // 2
            with open(fill, "wb") as f:
                f.truncate(0)
                chunk = b"\0" * (1 << 20)
                while size > 0:
                    f.write(chunk[:min(size, len(chunk))])
                    size -= len(chunk)
        fault("endpoint disk full", fill_disk, lambda: os.remove(fill), 25)
        while time.time() < t1 + 8:
            time.sleep(0.2)
        stop_rewrites.set()
        rw.join()
    else:
        if args.lock == "redlock":
            half = t0 + (seconds // INDEX_PERIOD // 2) * INDEX_PERIOD + 5  # between two slots' runs
            while time.time() < half:
                time.sleep(0.1)
            console.redis[2].stop()
            stopped_redlock = time.time()
            note("third redis server stopped")
        while time.time() < t1 + 8:  # a losing redlock host retries for up to about 8 s
            time.sleep(0.2)

    for r in drivers:
        r.halt.set()
    for r in drivers:
        r.join()
    sampler.halt.set()
    saver.sweep()
    stops = {d.name: d.stop() for d in daemons}
    saver.halt.set()
    saver.join()
    saver.sweep()
    note("daemons stopped")

    # ------------------------------------------------------------ checks
    summary = {"mode": args.mode, "lock": args.lock, "window": [t0, t1], "seconds": seconds, "sanitizer": sanitizer,
               "baseline_state_round_trip": baseline, "faults": events}
    recs = console.records()
    ccs = [cc for _, cc, _, _ in TENANTS]
    ids = [i for _, _, _, i in TENANTS]
    index, artisan = runs_of(recs, "index.php", "index"), runs_of(recs, "artisan")
    state = runs_of(recs, "index.php", "update_state")
    s0, s1 = t0 // INDEX_PERIOD, t1 // INDEX_PERIOD
    ic, ac = slot_counts(index, ccs, s0, s1), slot_counts(artisan, ids, s0, s1, 3)
    # Slots a fault may cost: while Redis is down or the disk is full, and one period after.
    excused = [(e["from"], e["back"] + INDEX_PERIOD) for e in events
               if e["name"] in ("Redis restarted", "endpoint disk full")]

    def excusable(slot):
        return any(a - INDEX_PERIOD < slot * INDEX_PERIOD < b for a, b in excused)
    misses = [k for k, n in ic.items() if n == 0]
    extra = sum(n - 1 for n in ic.values() if n > 1)
    amiss = [k for k, n in ac.items() if n == 0]
    aextra = sum(n - 1 for n in ac.values() if n > 1)
    fig = {"slots": len(ic), "runs": sum(ic.values()), "overlaps": overlaps(index) + overlaps(artisan),
           "misses": len(misses), "extra": extra, "artisan_slots": len(ac), "artisan_runs": sum(ac.values()),
           "artisan_misses": len(amiss), "artisan_extra": aextra,
           "daemons_seen": sorted({r[2] for v in index.values() for r in v})}
    summary["index"] = fig
    note("index: %s" % json.dumps(fig))
    check("no two runs of one key overlapped", fig["overlaps"] == 0, "%d overlaps" % fig["overlaps"])
    unexcused = [k for k in misses + amiss if not excusable(k[1])]
    check("every slot ran at least once" + (" outside the Redis and disk faults" if faults else ""),
          not unexcused, "%d of %d index slots and %d of %d scheduler slots missed%s" % (
              len(misses), len(ic), len(amiss), len(ac),
              (", %d outside a fault: %s" % (len(unexcused), unexcused[:5])) if faults else ""))
    extra_bad = [k for k, n in list(ic.items()) + list(ac.items()) if n > 1 and not excusable(k[1])]
    check("with the %s lock every slot ran at most once" % args.lock, not extra_bad,
          "%d extra index runs, %d extra scheduler runs" % (extra, aextra))
    if not faults:
        # A quorum is up all along (two of three servers at the least): losing hosts are
        # told at once that another holds the lock, at info; nothing fails.
        errors, losers = {}, 0
        for d in daemons:
            lines = daemon_log(d)[0]
            errors[d.name] = sum(1 for x in lines if x.get("level") == "error" and x.get("msg") in (
                "php cron Command, acquiring lock failed", "update state, acquiring lock failed"))
            losers += sum(1 for x in lines if x.get("level") == "info" and x.get("msg") in (
                "php cron Command, acquiring lock failed, Others hold the lock, skip",
                "update state, acquiring lock failed, Others hold the lock, skip"))
        summary["lock_entries"] = {"errors": errors, "others_hold_info": losers}
        check("no lock attempt failed at error level while a quorum was up", not any(errors.values()) and losers > 0,
              "error entries by host %s, %d info entries of losing hosts" % (json.dumps(errors), losers))
    if stopped_redlock:
        after = {k: n for k, n in ic.items() if k[1] * INDEX_PERIOD > stopped_redlock}
        check("slots after the third server stopped ran", after and all(after.values()),
              "%d slots after the stop, %d missed" % (len(after), sum(1 for n in after.values() if n == 0)))

    window_state = {k: [r for r in v if t0 <= r[0] < t1] for k, v in state.items()}
    redis_gone = [(e["from"], e["back"] + LOCK_LIFE["redis"]) for e in events if e["name"] == "Redis restarted"]
    viol = lock_violations(window_state, LOCK_LIFE[args.lock], redis_gone)
    hosts_per_res = {k: sorted({r[2] for r in v}) for k, v in window_state.items()}
    summary["state"] = {"resources": len(window_state), "runs": sum(len(v) for v in window_state.values()),
                        "overlaps": overlaps(window_state), "within_lock_life": len(viol),
                        "hosts_per_resource": hosts_per_res}
    note("state: %d resources, %d update-state runs, hosts: %s" % (
        len(window_state), summary["state"]["runs"], json.dumps(hosts_per_res)))
    check("update-state runs exist for the online resources", len(window_state) >= len(TENANTS),
          "%d resources" % len(window_state))
    check("no resource's state job ran twice at once", overlaps(window_state) == 0,
          "%d overlaps" % overlaps(window_state))
    check("no resource's state job ran on two hosts within the lock's life", not viol,
          "%d pairs closer than %.1f s%s" % (len(viol), LOCK_LIFE[args.lock] - SPAWN_SLACK,
                                             (": %s" % viol[:3]) if viol else ""))

    # Recovery after each fault.
    for e in events:
        idx = first_after(index, ccs, e["back"])
        e["index_recovery"] = idx
        node_a = [k for k in state if k.endswith("-node-a")]
        e["node_a_state_recovery"] = first_after(state, node_a, e["back"])
        ok = (idx is not None and idx <= INDEX_PERIOD + 2 and e["state_recovery"] is not None
              and e["state_recovery"] <= STATE_RECOVERY)
        check("recovered within one period after: " + e["name"], ok,
              "down %.1f s; first index run of every tenant %s s after, rules in every database %s s after, "
              "node-a update-state %s s after" % (
                  e["back"] - e["from"], None if idx is None else round(idx, 2),
                  None if e["state_recovery"] is None else round(e["state_recovery"], 2),
                  None if e["node_a_state_recovery"] is None else round(e["node_a_state_recovery"], 2)))
        if e["name"] == "endpoint disk full":
            began = [r for v in index.values() for r in v if e["from"] + 1.5 < r[0] < e["back"]]
            skips = sum(sum(1 for x in daemon_log(d)[0] if x.get("msg", "").startswith("[cronIndex] run cron ")
                            and x.get("msg", "").endswith("skip,  endpoint path space is almost full"))
                        for d in daemons)
            check("no PHP job started while the endpoint's disk was full", not began and skips > 0,
                  "%d runs started, %d skips logged" % (len(began), skips))

    # The hosts themselves.
    logs = {}
    for d in daemons:
        rc, left = stops[d.name]
        out = d.output()
        lines, bad, backups = daemon_log(d)
        logs[d.name] = lines
        sanitizer_reports = len(re.findall(r"ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|"
                                           r"ERROR: LeakSanitizer", out))
        fatal = [x for x in lines if x.get("level") in ("fatal", "dpanic", "panic")]
        check(d.name + " stopped cleanly", rc == 0 and left == 0, "exit %s, %d processes left" % (rc, left))
        check(d.name + " no sanitizer report, nothing fatal", sanitizer_reports == 0 and not fatal,
              "%d sanitizer reports, %d fatal entries" % (sanitizer_reports, len(fatal)))
        # Lost log lines: each console run this host made has its "finished" entry, and each
        # such entry without an error is a recorded run.
        mine = [r for r in recs if r.get("daemon") == d.name]
        fin_idx = [x.get("cmd", "") for x in lines if x.get("msg") == "[cronIndex] php cron command finished"]
        fin_state = [x.get("uuid", "") for x in lines if x.get("msg") == "[updateState] cmdRunner(State Command finished)"
                     and "error" not in x]
        want_idx = sum(1 for r in mine if r["script"] == "index.php" and r["argv"][1] == "index")
        got_idx = sum(1 for c in fin_idx if " cron index cc_uuid " in c)
        want_state = sum(1 for r in mine if r["script"] == "index.php" and r["argv"][1] == "update_state")
        got_state = len(fin_state)
        entry = {"lines": len(lines), "unparsable": bad, "backups_saved": backups,
                 "index_runs": want_idx, "index_finished_lines": got_idx,
                 "state_runs": want_state, "state_finished_lines": got_state,
                 "exit": rc, "left": left, "sanitizer_reports": sanitizer_reports}
        if faults:
            drv = next(r for r in drivers if r.d is d)
            seen = {}
            pat = re.compile(r"seq=%s-(\d+)&" % re.escape(d.name))
            for x in lines:
                if x.get("msg") == "[encoding-filter]":
                    m = pat.search(x.get("url", ""))
                    if m:
                        seen[int(m.group(1))] = seen.get(int(m.group(1)), 0) + 1
            lost = sorted(drv.answered - set(seen))
            dup = sum(1 for n in seen.values() if n > 1)
            entry.update(requests_answered=len(drv.answered), requests_unanswered=len(drv.unanswered),
                         requests_logged=len(seen), requests_lost=len(lost), requests_logged_twice=dup)
            reloads = out.count("Config file changed:")
            entry.update(config_rewrites=d.rewrites, config_reloads_seen=reloads)
            check(d.name + " log rotated every few seconds", backups >= seconds / 15,
                  "%d backups in %d s" % (backups, seconds))
            check(d.name + " every answered request logged exactly once",
                  not lost and not dup and len(drv.answered) > 0,
                  "%d answered, %d unanswered, %d logged, %d lost%s, %d twice" % (
                      len(drv.answered), len(drv.unanswered), len(seen), len(lost),
                      (" (first %s)" % lost[:5]) if lost else "", dup))
            check(d.name + " saw every configuration rewrite", reloads >= d.rewrites > 0,
                  "%d rewrites, %d reloads" % (d.rewrites, reloads))
        check(d.name + " no lost log line", bad == 0 and got_idx == want_idx and got_state == want_state,
              "%d lines in %d backups + current, %d unparsable; index runs %d / finished lines %d; "
              "update-state runs %d / finished lines %d" % (len(lines), backups, bad, want_idx, got_idx, want_state,
                                                           got_state))
        mine_s = [{"t": x[0] - t0, "rss_kb": x[2], "fds": x[3], "fd_kinds": x[4]} for x in sampler.samples
                  if x[1] == d.name]
        ok, detail, figures = memory_verdict(mine_s, seconds, sanitizer)
        if figures:
            entry.update(figures)
            check(d.name + " memory and descriptors do not grow", ok, detail)
        summary.setdefault("hosts", {})[d.name] = entry
    summary["checks"] = CHECKS
    summary["samples"] = [{"t": round(t - t0, 1), "host": n, "rss_kb": r, "fds": f, "fd_kinds": k}
                          for t, n, r, f, k in sampler.samples]
    with open(os.path.join(root, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1, default=str)
    failed = [c for c in CHECKS if not c["ok"]]
    note("%d checks, %d failed; summary in %s" % (len(CHECKS), len(failed), os.path.join(root, "summary.json")))
    cleanup()
    if not args.keep and not failed and not args.out:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
