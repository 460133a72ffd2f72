#!/usr/bin/env python3
"""The reliability suite across hosts: three ordanix daemons, their Redis servers,
the console database and the XML-RPC peers, each on a host of its own (a network
namespace on one bridge, see netns.py), with faults between them.

Usage: hosts.py --build DIR --lock redis|redlock [--form full|short] [--seconds N] [--out DIR]

--lock redis     the "redis" lock on a Redis Cluster of three masters and three replicas
--lock redlock   the "redlock" lock over three Redis servers
--form full      every fault in sequence over the window (default 600 s)
--form short     one quorum split and its heal (window 120 s): the test suite's form

Faults (each held for a bounded time, then healed): one daemon host cut from every
Redis server; the quorum split {d1, one Redis server} against the other daemons and
Redis servers (the database and the peers stay reachable from both sides); a Redis
server killed (cluster: a master, its replica promoted by the cluster, the old master
back as a replica); 200 +- 50 ms delay each way on d1's link and on one Redis host's
link; 5 % packet loss on d2's link; the console database cut from d3.

Checks: outside the fault windows every (tenant, slot) of the PHP jobs ran exactly
once across the hosts and no two runs of one key overlapped, and no two hosts ran a
resource's state job within the lock's life; inside them misses have a cause in the
logs and duplicates a cause the design admits. Tables per fault are printed; the
figures go to OUT/summary.json. Exit 1 when a check failed, 77 when the machine
cannot make the hosts (outside CI).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns  # noqa: E402
import suite  # noqa: E402
from suite import check, note, start, stop, read_jsonl  # noqa: E402

REDIS_PORT = 6379
PG_PORT = 5432
API_PORT = 8080
PEER_PORTS = {"node-a": 7001, "node-b": 7002, "iaproxy": 7003, "sched": 7004}
INDEX_PERIOD = suite.INDEX_PERIOD
LOCK_LIFE = suite.LOCK_LIFE
GRACE = INDEX_PERIOD + 9    # after a heal: one period plus a lock's life before "normal" is demanded
NODE_TIMEOUT_MS = 3000      # cluster-node-timeout: a master unreachable this long is failed over


# ---------------------------------------------------------------- servers on hosts

class PgHost:
    def __init__(self, root, host):
        self.host, self.dir, self.port = host, os.path.join(root, "pg"), PG_PORT
        os.makedirs(self.dir)
        self.password = "".join(__import__("random").choice("abcdefghijkmnpqrstuvwxyz23456789") for _ in range(20))
        vers = sorted(os.listdir("/usr/lib/postgresql"), key=lambda v: [int(x) for x in v.split(".")])
        self.bin = "/usr/lib/postgresql/%s/bin" % vers[-1]
        self.log = os.path.join(root, "servers", "postgresql.log")
        pw = os.path.join(self.dir, "pwfile")
        with open(pw, "w") as f:
            f.write(self.password + "\n")
        shutil.chown(self.dir, "nobody", "nogroup")
        shutil.chown(pw, "nobody", "nogroup")
        subprocess.run(suite.as_nobody([self.bin + "/initdb", "-D", self.dir + "/data", "-U", "console",
                                        "--pwfile=" + pw, "--auth-local=trust", "--auth-host=scram-sha-256",
                                        "-E", "UTF8", "--no-sync", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(pw)
        with open(self.dir + "/data/postgresql.conf", "a") as f:
            f.write("listen_addresses = '%s'\nport = %d\nunix_socket_directories = '%s'\nfsync = off\n"
                    "max_connections = 300\n" % (host.ip, self.port, self.dir))
        with open(self.dir + "/data/pg_hba.conf", "a") as f:
            f.write("host all all %s0/24 scram-sha-256\n" % netns.SUBNET)
        self.proc = start("postgres", host.argv(suite.as_nobody([self.bin + "/postgres", "-D", self.dir + "/data"])),
                          self.log)
        suite.wait_for("PostgreSQL", lambda: subprocess.run(["pg_isready", "-q", "-h", self.dir, "-p",
                                                             str(self.port)]).returncode == 0)

    def psql(self, db, *args, check=True):
        return subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-p", str(self.port),
                               "-U", "console", "-d", db] + list(args), check=check, capture_output=True, text=True)


class RedisHost:
    """One redis-server on its host; a unix socket beside it for the suite's own commands."""

    def __init__(self, root, host, cluster):
        self.host, self.cluster = host, cluster
        self.dir = os.path.join(root, "redis-" + host.name)
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "sock")
        self.log = os.path.join(root, "servers", "redis-%s.log" % host.name)
        self.proc = None
        self.start()

    def start(self):
        argv = ["redis-server", "--bind", self.host.ip, "--port", str(REDIS_PORT), "--unixsocket", self.sock,
                "--save", "", "--appendonly", "no", "--dir", self.dir, "--daemonize", "no", "--protected-mode", "no"]
        if self.cluster:
            argv += ["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                     "--cluster-node-timeout", str(NODE_TIMEOUT_MS)]
        self.proc = start("redis-" + self.host.name, self.host.argv(argv), self.log)
        suite.wait_for("redis " + self.host.name, lambda: self.cli("ping").strip() == "PONG")
        # Every command the server runs, with its time and the client's address: who held a
        # lock when a slot was missed.
        self.monitor = start("monitor-" + self.host.name, self.host.argv(["redis-cli", "-s", self.sock, "monitor"]),
                             os.path.join(self.dir, "monitor.log"))

    def kill(self):
        stop(self.proc, signal.SIGKILL)
        stop(self.monitor)

    def holders(self, by_ip):
        """{key: [(from, until, value, host)]}: who held each key when, replayed from the monitor
        log (SET, with NX and PX, at the top or in a script; del and pexpire in a script)."""
        out, live, src = {}, {}, None
        pat = re.compile(r'^(\d+\.\d+) \[\d+ ([^\]]+)\] (.*)$')
        try:
            f = open(os.path.join(self.dir, "monitor.log"), encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return out
        with f:
            for line in f:
                m = pat.match(line.strip())
                if not m:
                    continue
                t, who, rest = float(m.group(1)), m.group(2), m.group(3)
                args = [a.encode().decode("unicode_escape") for a in re.findall(r'"((?:[^"\\]|\\.)*)"', rest)]
                if not args:
                    continue
                if who != "lua":
                    src = by_ip.get(who.rsplit(":", 1)[0], who)
                cmd = args[0].lower()
                if cmd == "set" and len(args) >= 3:
                    key, value = args[1], args[2]
                    opts = [a.lower() for a in args[3:]]
                    px = int(args[3 + opts.index("px") + 1]) / 1000 if "px" in opts else 1e9
                    cur = live.get(key)
                    if "nx" in opts and cur and cur[1] > t:
                        continue
                    if cur and cur[1] > t and cur[2] == value:
                        cur[1] = t + px
                        continue
                    live[key] = [t, t + px, value, src]
                    out.setdefault(key, []).append(live[key])
                elif cmd == "del" and len(args) >= 2 and args[1] in live:
                    live[args[1]][1] = min(live[args[1]][1], t)
                    del live[args[1]]
                elif cmd == "pexpire" and len(args) >= 3 and args[1] in live:
                    live[args[1]][1] = t + int(args[2]) / 1000
        return out

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-s", self.sock] + list(args), capture_output=True, text=True,
                              timeout=10).stdout

    def role(self):
        try:
            m = re.search(r"role:(\w+)", self.cli("info", "replication"))
        except subprocess.TimeoutExpired:
            return None
        return m.group(1) if m else None


class Cluster:
    def __init__(self, nodes):
        self.nodes = nodes
        first = nodes[0]
        r = first.host.run("redis-cli", "--cluster", "create", *["%s:%d" % (n.host.ip, REDIS_PORT) for n in nodes],
                           "--cluster-replicas", "1", "--cluster-yes", check=False)
        if r.returncode != 0:
            raise RuntimeError("redis cluster create: " + r.stdout[-500:] + r.stderr[-500:])
        self.wait_ok(60)

    def wait_ok(self, timeout):
        suite.wait_for("redis cluster", lambda: all("cluster_state:ok" in n.cli("cluster", "info")
                                                    for n in self.nodes if n.proc.poll() is None), timeout)

    def slots_of(self, node):
        """The hash slots `node` serves as master now: [(first, last)]."""
        for line in node.cli("cluster", "nodes").splitlines():
            f = line.split()
            if len(f) > 8 and "myself" in f[2]:
                out = []
                for r in f[8:]:
                    if r.startswith("["):
                        continue  # a slot being migrated
                    a, _, b = r.partition("-")
                    out.append((int(a), int(b or a)))
                return out
        return []

    def pairs(self):
        """[(master, replica)] as the cluster reports them now."""
        by_ip = {n.host.ip: n for n in self.nodes}
        ids, masters, replicas = {}, [], []
        for n in self.nodes:
            if n.proc.poll() is not None:
                continue
            for line in n.cli("cluster", "nodes").splitlines():
                f = line.split()
                if len(f) < 8:
                    continue
                ip = f[1].split(":")[0]
                ids[f[0]] = by_ip.get(ip)
                if "fail" in f[2]:
                    continue
                if "master" in f[2] and len(f) > 8:
                    masters.append(f[0])
                elif "slave" in f[2]:
                    replicas.append((f[3], f[0]))
            break
        return [(ids[m], ids[r]) for m in masters for mm, r in replicas if mm == m and ids.get(r)]


def key_slot(key):
    """The cluster's hash slot of a key (CRC16/XMODEM of the key or its {tag}, mod 16384)."""
    k = key.encode()
    a = k.find(b"{")
    if a >= 0:
        b = k.find(b"}", a + 1)
        if b > a + 1:
            k = k[a + 1:b]
    crc = 0
    for byte in k:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc % 16384


class PeerHost:
    def __init__(self, root, host, name, tls=None):
        self.host, self.name, self.tls, self.port = host, name, tls, PEER_PORTS[name]
        self.dir = os.path.join(root, "peers", name)
        os.makedirs(self.dir)
        argv = [suite.PYTHON, suite.PEER, "--dir", self.dir, "--host", host.ip, "--port", str(self.port)]
        if tls:
            argv += ["--cert", tls[0], "--key", tls[1]]
        self.proc = start(name, host.argv(argv), os.path.join(root, "servers", name + ".log"))
        suite.wait_for(name, lambda: os.path.exists(os.path.join(self.dir, "port")))

    def behave(self, doc):
        suite.scene.write(os.path.join(self.dir, "behaviour.json"), doc)


class HostConsole(suite.Console):
    """The console of suite.Console (its probe, scene and rule reads), on hosts."""

    def __init__(self, root, net, lock):
        self.root = root
        os.makedirs(os.path.join(root, "servers"))
        h = {x.name: x for x in net.hosts}
        self.pg = PgHost(root, h["pg"])
        cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=" + h["peers"].ip, "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.peers_host = h["peers"]
        self.nodes = {n: PeerHost(root, h["peers"], n) for n in ("node-a", "node-b")}
        self.iaproxy = PeerHost(root, h["peers"], "iaproxy")
        self.sched = PeerHost(root, h["peers"], "sched", (cert, key))
        self.step = 1
        self.behave()
        if lock == "redis":
            self.redis = [RedisHost(root, h["c%d" % i], True) for i in range(1, 7)]
            self.cluster = Cluster(self.redis)
        else:
            self.redis = [RedisHost(root, h["r%d" % i], False) for i in range(1, 4)]
            self.cluster = None
        self.keys = os.path.join(root, "keys")
        os.makedirs(self.keys)
        out = subprocess.run([suite.PYTHON, os.path.join(suite.DEMO, "keys.py"), self.keys, "pwd=demo-os-password",
                              "secret=demo-os-password", "token=token-initial"], check=True, capture_output=True,
                             text=True, env=dict(os.environ, DEMO_DB_PASSWORD=self.pg.password)).stdout
        enc = dict(line.split("=", 1) for line in out.splitlines())
        self.pg.psql("postgres", "-c", "CREATE DATABASE console", "-c", "CREATE DATABASE north",
                     "-c", "CREATE DATABASE south")
        # The demo's tenant rows name the peers on loopback: here they live on the peers' host.
        tenant_sql = os.path.join(root, "tenant.sql")
        with open(os.path.join(suite.DEMO, "tenant.sql")) as f:
            text = f.read().replace("'127.0.0.1'", "'%s'" % h["peers"].ip)
        with open(tenant_sql, "w") as f:
            f.write(text)
        for t, _, db, _ in suite.TENANTS:
            self.pg.psql(db, "-f", os.path.join(suite.FIXTURES, "schema", "console.sql"), "-v", "t=" + t,
                         "-v", "node_a_port=%d" % PEER_PORTS["node-a"], "-v", "node_b_port=%d" % PEER_PORTS["node-b"],
                         "-v", "off_port=7009", "-v", "sched_port=%d" % PEER_PORTS["sched"],
                         "-v", "sched_pwd=" + enc["pwd"], "-v", "sched_secret=" + enc["secret"],
                         "-v", "sched_token=" + enc["token"], "-f", tenant_sql)
        self.pg.psql("console", "-v", "main_cc=cc-demo-main", "-v", "north_cc=cc-demo-north",
                     "-v", "south_cc=cc-demo-south", "-f", os.path.join(suite.DEMO, "main.sql"))
        self.daemons = []
        self.record = ""  # each daemon keeps its own

    def records(self):
        out = []
        for d in self.daemons:
            out += read_jsonl(d.record)
        return out


class HostDaemon(suite.Daemon):
    """suite.Daemon on a host: its own tree, console stand-in and record file."""

    def __init__(self, root, host, build, console, lock, sanitizer_env, sleep_ms):
        self.host = host
        self.record = os.path.join(root, host.name, "runs.jsonl")
        super().__init__(root, host.name, build, console, lock, False, sanitizer_env)
        self.api_port = API_PORT
        self.console_dir = os.path.join(self.root, "console")
        for d in ("wwwroot", "webapi"):
            shutil.copytree(os.path.join(suite.FIXTURES, "console", d), os.path.join(self.console_dir, d))
        self.endpoint = os.path.join(self.console_dir, "wwwroot", "app", "cron")
        self.env.update(CONSOLE_RECORD=self.record, CONSOLE_SLEEP_MS=str(sleep_ms), CONSOLE_DAEMON=host.name)
        self.write_conf()

    def settings(self):
        c = self.console
        if not hasattr(self, "endpoint"):
            return ""
        if self.lock == "redis":
            redis = "[redis]\ntype = \"cluster\"\nhosts = [%s]\nport = %d\n" % (
                ", ".join(suite.toml(r.host.ip) for r in c.redis), REDIS_PORT)
            servers = ""
        else:
            redis = "[redis]\ntype = \"node\"\nhost = %s\nport = %d\n" % (suite.toml(c.redis[0].host.ip), REDIS_PORT)
            servers = "\n[servers]\nhosts = [%s]\n" % ", ".join(suite.toml(r.host.ip) for r in c.redis)
        return (
            "[cron]\nenabled = true\nendpoint_dir = %s\ncron_mode = \"distributed\"\ndistributed_lock = %s\n"
            "state_task_interval = %d\nmax_start_up_time = 3000\ncron_index_interval = 300\nmax_pool_size = 1500\n\n"
            "[db]\ndriver = \"postgres\"\nhost = %s\nport = %d\nssl = false\nplain = true\n"
            "user = \"console\"\ndb_name = \"console\"\n\n"
            "%suser = \"\"\nping_timeout = 1\nread_write_timeout = 1\n"
            "%s\n[iaproxy]\nip = %s\nport = %d\n\n[push]\nenabled = false\n\n"
            "[log]\nlevel = 0\npath = %s\narchive_dir = %s\nlog_stdout = false\nmax_size = 128\n\n"
            "[service]\nip = %s\nport = %d\n\n[perfprof]\nenabled = false\n"
            % (suite.toml(self.endpoint), suite.toml(self.lock), suite.STATE_PERIOD, suite.toml(c.pg.host.ip),
               PG_PORT, redis, servers, suite.toml(c.peers_host.ip), PEER_PORTS["iaproxy"],
               suite.toml(os.path.join(self.root, "logs")), suite.toml(os.path.join(self.root, "archivedir")),
               suite.toml(self.host.ip), API_PORT))

    def write_conf(self):
        if hasattr(self, "endpoint"):
            super().write_conf()

    def start(self):
        self.proc = start(self.name, self.host.argv([os.path.join(self.root, "bin", "ordanix"), "-c", self.conf]),
                          self.out, cwd=os.path.join(self.root, "work"), env=self.env, start_new_session=True)
        self.proc.own_group = True


def start_piped(name, argv, log, **kw):
    """suite.start with stdin a pipe we keep open: vde_switch ends at the end of its input."""
    f = open(log, "ab")
    p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    f.close()
    suite.PROCS.append((name, p))
    return p


class Sampler(threading.Thread):
    def __init__(self, daemons):
        super().__init__(daemon=True)
        self.daemons, self.samples, self.halt = daemons, [], threading.Event()

    def run(self):
        while not self.halt.wait(5):
            for d in self.daemons:
                try:
                    with open("/proc/%d/status" % d.proc.pid) as f:
                        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                    fds = len(os.listdir("/proc/%d/fd" % d.proc.pid))
                except (OSError, AttributeError):
                    continue
                self.samples.append((time.time(), d.name, rss, fds))


# ---------------------------------------------------------------- faults

class Fault:
    def __init__(self, name, kind, down, up, hold, admits=None):
        self.name, self.kind, self.down, self.up, self.hold = name, kind, down, up, hold
        # admits(key, slot time, hosts) -> the cause, when the duplicate lies in a window
        # the design cannot exclude; None otherwise (the duplicate then counts as unexplained)
        self.admits = admits
        self.isolated = []     # daemon hosts the fault cuts off from the lock servers
        self.t_from = self.t_back = None
        self.steps = []

    def step(self, text):
        self.steps.append((time.time(), text))
        note("  " + text)

    def window(self):
        return self.t_from - 1, self.t_back + GRACE


def faults_for(lock, form, console, h):
    d1, d2, d3 = h["d1"], h["d2"], h["d3"]
    servers = [r.host for r in console.redis]
    out = []

    def on(ranges, key):
        k = key_slot(key)
        return any(a <= k <= b for a, b in ranges)

    def split_down(f):
        if console.cluster:
            m = console.cluster.pairs()[0][0]
            f.ranges = console.cluster.slots_of(m)
        else:
            m = console.redis[0]
        lone = [d1, m.host]
        rest = [d2, d3] + [s for s in servers if s is not m.host]
        f.lone = lone
        f.isolated = [d1.name]
        for x in lone:
            x.cut(rest)
        f.step("split: {%s} | {%s}" % (", ".join(x.name for x in lone), ", ".join(x.name for x in rest)))

    def split_up(f):
        for x in f.lone:
            x.heal()

    def split_admits(f, key, t, hosts):
        # The cut-off master takes writes from d1 until it has missed the majority for the
        # node time-out, while the majority promotes its replica: a key of its slots can be
        # granted on both sides.
        if console.cluster and on(f.ranges, key) and "d1" in hosts and len(set(hosts)) > 1 \
                and f.t_from - INDEX_PERIOD <= t <= f.t_back + INDEX_PERIOD:
            return "a lock granted by the cut-off master while its replica was promoted"
        return None
    split = Fault("quorum split {d1, one Redis server} | rest", "split", split_down, split_up, 40, split_admits)
    if form == "short":
        return [split]

    cut = Fault("d1 cut from every Redis server", "cut", lambda f: d1.cut(servers), lambda f: d1.heal(), 30)
    cut.isolated = [d1.name]
    out.append(cut)
    out.append(split)
    if console.cluster:
        def kill_master(f):
            m, r = console.cluster.pairs()[0]
            f.victim, f.replica, f.ranges = m, r, console.cluster.slots_of(m)
            m.kill()
            f.step("master %s killed; its replica is %s" % (m.host.name, r.host.name))
            suite.wait_for("replica promoted", lambda: r.role() == "master", 60)
            f.promoted = time.time()
            f.step("replica %s promoted by the cluster" % r.host.name)

        def restart_master(f):
            f.victim.start()
            suite.wait_for("old master a replica", lambda: f.victim.role() == "slave", 60)
            console.cluster.wait_ok(60)
            f.step("old master %s back as a replica" % f.victim.host.name)
        def kill_admits(f, key, t, hosts):
            # Replication is asynchronous: a lock the master granted just before it died may
            # be missing on the promoted replica.
            if on(f.ranges, key) and f.t_from - INDEX_PERIOD <= t <= getattr(f, "promoted", f.t_back) + 1:
                return "a lock lost with the killed master before replication"
            return None
        out.append(Fault("cluster master killed, replica promoted, old master back as replica", "kill",
                         kill_master, restart_master, 10, kill_admits))
    else:
        def kill_one(f):
            console.redis[0].kill()
            f.step("redis %s killed" % console.redis[0].host.name)
        def restart_one(f):
            console.redis[0].start()
            f.restarted = time.time()

        def restart_admits(f, key, t, hosts):
            # Without persistence a restarted server has forgotten the locks it granted: with
            # one of the two others down or slow a second majority can form.
            r = getattr(f, "restarted", None)
            if r is not None and r - INDEX_PERIOD <= t <= r + LOCK_LIFE["redlock"] + 1:
                return "a restarted server forgot the locks it held"
            return None
        out.append(Fault("one Redis server killed and restarted (no persistence)", "kill", kill_one,
                         restart_one, 20, restart_admits))
    vde_redis = next(s for s in servers if s.vde)
    out.append(Fault("200 +- 50 ms delay on d1's link", "delay", lambda f: d1.delay(200, 50),
                     lambda f: d1.delay(0, 0), 35))
    out.append(Fault("200 +- 50 ms delay on %s's link" % vde_redis.name, "delay",
                     lambda f: vde_redis.delay(200, 50), lambda f: vde_redis.delay(0, 0), 35))
    out.append(Fault("5 % packet loss on d2's link", "loss", lambda f: d2.loss(5), lambda f: d2.heal(), 35))
    out.append(Fault("console database cut from d3", "db", lambda f: d3.cut([h["pg"]]), lambda f: d3.heal(), 30))
    return out


# ---------------------------------------------------------------- the checker

MISS_CAUSES = [  # (cause, levels, log message) looked for on every daemon host around a missed slot
    ("no lock: no quorum or no Redis", ("error",), "php cron Command, acquiring lock failed"),
    ("lock held by a host that did not run", ("info",),
     "php cron Command, acquiring lock failed, Others hold the lock, skip"),
]


def holder_of(held, key, t, logs):
    """Who held `key` at t on the servers (from their monitors), and whether that host had an
    attempt of its own then: the cause of a miss that every host saw as "held by another"."""
    live = [(srv, a, host) for srv, a, b, _, host in held.get(key, []) if a <= t < b and host in logs]
    if not live:
        return None
    srv, a, host = max(live, key=lambda x: x[1])
    own = [x for x in logs[host] if x.get("lockKey") == key and "acquiring lock" in x.get("msg", "")
           and a - 1.5 <= suite.log_time(x.get("time", "")) <= a + 1.5]
    if own:
        return "lock held by %s, which did not run" % host
    return "lock set by a request of %s delivered late (at %s, no attempt of %s then)" % (
        host, time.strftime("%H:%M:%S", time.gmtime(a)), host)


def classify_misses(misses, logs, faults, held=None):
    """[(key, slot, fault name or None, cause)]"""
    out = []
    for key, slot in misses:
        t = slot * INDEX_PERIOD
        f = next((f for f in faults if f.window()[0] - INDEX_PERIOD < t < f.window()[1]), None)
        cause = "unexplained"
        for name, levels, msg in MISS_CAUSES:
            hit = any(x.get("msg", "") == msg and x.get("level") in levels
                      and t - 1 <= suite.log_time(x.get("time", "")) <= t + INDEX_PERIOD + 2
                      for lines in logs.values() for x in lines)
            if hit:
                cause = name
                break
        if cause == "lock held by a host that did not run" and held is not None:
            cause = holder_of(held, key[1], t + 0.9, logs) or cause
        if cause == "unexplained" and f is not None and f.kind == "db":
            cause = "no database"
        out.append((key, slot, f.name if f else None, cause))
    return out


def php_keys(recs, ccs, ids):
    """{(job, key): [(start, end, host)]} of the index job and the framework scheduler."""
    out = {}
    for k, v in suite.runs_of(recs, "index.php", "index").items():
        out[("index", k)] = v
    for k, v in suite.runs_of(recs, "artisan").items():
        out[("scheduler", k)] = v
    return out


def lock_errors(logs, host, key, a, b):
    """Error entries of `host`'s failed lock attempts on `key` between a and b."""
    return [x for x in logs.get(host, []) if x.get("level") == "error"
            and x.get("msg") == "php cron Command, acquiring lock failed" and x.get("lockKey") == key
            and a <= suite.log_time(x.get("time", "")) <= b]


def late_win(f, key, t, mine, logs, lock):
    """Nothing bounds a lock attempt by its slot: "redlock" repeats one up to 32 times, and the
    client behind "redis" dials for up to 5 s and retries (redis.max_retries). An attempt that
    waits through a fault can win after its slot's hold (3 s) is over, run that slot's job
    late and give the key back at once, so the slot it lands in runs twice. Evidence, for a
    duplicate inside a fault's window: one of its runs starts more than the hold after the
    slot's start (the slot's own attempts end well inside it), or a host of the duplicate
    logged two lock outcomes for the key in the slot (one host tries once per slot)."""
    if f is None or len(mine) < 2:
        return None
    late = [r for r in mine if r[0] - t > 3.0]
    for host in {r[2] for r in mine}:
        outcomes = [x for x in logs.get(host, []) if x.get("lockKey") == key
                    and x.get("msg", "").startswith("php cron Command, acquiring lock")
                    and t <= suite.log_time(x.get("time", "")) < t + INDEX_PERIOD]
        if len(outcomes) > 1:
            late.append(host)
    if not late:
        return None
    return "an attempt that waited past its slot's hold won late (a late run of an earlier slot)", True


def tally(runs, s0, s1, faults, lock, logs):
    """Per slot: runs, hosts; classified into the fault windows."""
    rows = {None: new_row()}
    for f in faults:
        rows[f.name] = new_row()
    details = []
    for (job, key), v in runs.items():
        every = 3 if job == "scheduler" else 1
        for s in range(s0, s1):
            if s % every:
                continue
            t = s * INDEX_PERIOD
            mine = [r for r in v if int(r[0] // INDEX_PERIOD) == s]
            f = next((f for f in faults if f.window()[0] - INDEX_PERIOD < t < f.window()[1]), None)
            row = rows[f.name if f else None]
            row["slots"] += 1
            row["runs"] += len(mine)
            if not mine:
                row["missed"].append((job, key, s))
            for a, b in zip(mine, mine[1:]):
                if b[0] < a[1]:
                    row["overlaps"] += 1
            if len(mine) > 1:
                cause, admitted = "unexplained", False
                if any(r[1] - r[0] > LOCK_LIFE[lock] for r in mine):
                    cause, admitted = "a run outlasted its lock", True
                elif f is not None and f.admits is not None and f.admits(f, key, t, [r[2] for r in mine]):
                    cause, admitted = f.admits(f, key, t, [r[2] for r in mine]), True
                else:
                    cause, admitted = late_win(f, key, t, mine, logs, lock) or (cause, admitted)
                row["duplicates"].append({"job": job, "key": key, "slot": s, "hosts": [r[2] for r in mine],
                                          "cause": cause, "admitted": admitted})
                details.append((f.name if f else None, job, key, s, [r[2] for r in mine], cause))
            for r in mine:
                row["hosts"][r[2]] = row["hosts"].get(r[2], 0) + 1
    return rows, details


def new_row():
    return {"slots": 0, "runs": 0, "missed": [], "duplicates": [], "overlaps": 0, "hosts": {}}


def state_tally(state, t0, t1, faults, lock):
    rows = {None: {"runs": 0, "close": [], "hosts": {}}}
    for f in faults:
        rows[f.name] = {"runs": 0, "close": [], "hosts": {}}
    gaps = []
    for k, v in state.items():
        v = [r for r in v if t0 <= r[0] < t1]
        for r in v:
            f = next((f for f in faults if f.window()[0] <= r[0] <= f.window()[1]), None)
            row = rows[f.name if f else None]
            row["runs"] += 1
            row["hosts"][r[2]] = row["hosts"].get(r[2], 0) + 1
        for a, b in zip(v, v[1:]):
            f = next((f for f in faults if f.window()[0] <= b[0] <= f.window()[1]), None)
            if a[2] != b[2] and b[0] - a[0] < LOCK_LIFE[lock] - suite.SPAWN_SLACK:
                rows[f.name if f else None]["close"].append((k, a[2], b[2], round(b[0] - a[0], 2)))
            if b[0] - a[0] > suite.STATE_RECOVERY + 2 and not any(
                    x.window()[0] <= b[0] and a[0] <= x.window()[1] for x in faults):
                gaps.append((k, round(a[0] - t0), round(b[0] - a[0], 1)))
    return rows, gaps


def table(title, header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    print("\n" + title)
    for i, r in enumerate([header] + rows):
        print("| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def lost_lines(d, recs):
    lines, bad, _ = suite.daemon_log(d)
    mine = [r for r in recs if r.get("daemon") == d.name]
    fin_idx = sum(1 for x in lines if x.get("msg") == "[cronIndex] php cron command finished"
                  and " cron index cc_uuid " in x.get("cmd", ""))
    fin_state = sum(1 for x in lines if x.get("msg") == "[updateState] cmdRunner(State Command finished)"
                    and "error" not in x)
    want_idx = sum(1 for r in mine if r["script"] == "index.php" and r["argv"][1] == "index")
    want_state = sum(1 for r in mine if r["script"] == "index.php" and r["argv"][1] == "update_state")
    return lines, bad, (want_idx, fin_idx, want_state, fin_state)


# ---------------------------------------------------------------- the run

def run(args):
    seconds = max(60, args.seconds // 10 * 10)
    root = args.root
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    so = subprocess.run(["ldd", os.path.join(args.build, "bin", "ordanix")], capture_output=True, text=True).stdout
    sanitizer = "asan" if "libasan" in so else "tsan" if "libtsan" in so else ""
    sanitizer_env = {"asan": {"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=0:abort_on_error=0"},
                     "tsan": {"TSAN_OPTIONS": "halt_on_error=0"}}.get(sanitizer, {})
    note("directory %s, lock %s, form %s, window %d s" % (root, args.lock, args.form, seconds))

    net = netns.Net(root, start_piped)
    NETS.append(net)
    names = ["d1", "d2", "d3", "pg", "peers"]
    names += ["c%d" % i for i in range(1, 7)] if args.lock == "redis" else ["r1", "r2", "r3"]
    vde = {"d1", "c2", "r2"}
    h = {n: net.add(n, vde=n in vde) for n in names}
    net.finish()
    note("hosts: " + ", ".join("%s %s%s" % (x.name, x.ip, " (vde)" if x.vde else "") for x in net.hosts))

    console = HostConsole(root, net, args.lock)
    daemons = [HostDaemon(root, h[n], args.build, console, args.lock, sanitizer_env, args.sleep_ms)
               for n in ("d1", "d2", "d3")]
    console.daemons = daemons
    for d in daemons:
        d.start()
    for d in daemons:
        suite.wait_for(d.name + " starting its tenants", lambda d=d: len(d.logged("New CronTask")) >= 3, 90)
    note("daemons up")
    sampler = Sampler(daemons)
    sampler.start()
    faults = faults_for(args.lock, args.form, console, h)

    t0 = (int(time.time()) // INDEX_PERIOD + 1) * INDEX_PERIOD + INDEX_PERIOD
    t1 = t0 + seconds
    while time.time() < t0:
        time.sleep(0.1)
    baseline = console.probe(60)
    note("window opens; baseline state round trip %s s" % (None if baseline is None else round(baseline, 2)))
    # The full form ends with at least 150 s without a fault: the memory verdict holds the
    # last minute to the ones before it, and a cut's stale connections take a while to go.
    lead = 30
    spacing = (seconds - lead - (40 if args.form == "short" else 150)) / max(1, len(faults))
    for i, f in enumerate(faults):
        at = t0 + lead + i * spacing
        while time.time() < at:
            time.sleep(0.1)
        f.t_from = time.time()
        note("fault: " + f.name)
        f.down(f)
        f.step("in place")
        time.sleep(f.hold)
        f.t_back = time.time()  # the heal begins: the first host may reach the others from here on
        f.up(f)
        f.step("healed after %.1f s" % (f.t_back - f.t_from))
        f.state_recovery = console.probe(60)
        f.step("state round trip %s s" % (None if f.state_recovery is None else round(f.state_recovery, 2)))
    while time.time() < t1 + 8:
        time.sleep(0.2)
    sampler.halt.set()
    stops = {d.name: d.stop() for d in daemons}
    note("daemons stopped")
    return judge(args, root, t0, t1, seconds, console, daemons, faults, sampler, stops, baseline, sanitizer, net)


def judge(args, root, t0, t1, seconds, console, daemons, faults, sampler, stops, baseline, sanitizer, net):
    recs = console.records()
    ccs = [cc for _, cc, _, _ in suite.TENANTS]
    ids = [i for _, _, _, i in suite.TENANTS]
    s0, s1 = t0 // INDEX_PERIOD, t1 // INDEX_PERIOD
    runs = php_keys(recs, ccs, ids)
    for job, keys in (("index", ccs), ("scheduler", ids)):
        for k in keys:
            runs.setdefault((job, k), [])
    logs, lost = {}, {}
    for d in daemons:
        lines, bad, counts = lost_lines(d, recs)
        logs[d.name] = lines
        lost[d.name] = (bad, counts)
    rows, dups = tally(runs, s0, s1, faults, args.lock, logs)
    by_ip = {x.ip: x.name for x in net.hosts}
    held = {}
    for r in console.redis:
        for k, v in r.holders(by_ip).items():
            held.setdefault(k, []).extend((r.host.name,) + tuple(x) for x in v)
    index_runs = {k: v for (job, k), v in runs.items() if job == "index"}
    fault_by_name = {f.name: f for f in faults}

    # PHP jobs, one row per fault and one for the time outside them.
    out_rows, summary_rows = [], {}
    for name in [None] + [f.name for f in faults]:
        r = rows[name]
        miss = classify_misses([((j, k), s) for j, k, s in r["missed"]], logs, faults, held)
        causes = {}
        for m in miss:
            causes[m[3]] = causes.get(m[3], 0) + 1
        dcauses = {}
        for x in r["duplicates"]:
            dcauses[x["cause"]] = dcauses.get(x["cause"], 0) + 1
        rec = None
        if name:
            f = fault_by_name[name]
            rec = suite.first_after(index_runs, ccs, f.t_back)
        summary_rows[name or "outside faults"] = dict(r, missed=miss, miss_causes=causes, dup_causes=dcauses,
                                                      recovery=rec)
        out_rows.append([name or "outside the fault windows", r["slots"], r["runs"],
                         "%d%s" % (len(r["duplicates"]), (" (%s)" % "; ".join("%d %s" % (n, c) for c, n in
                                                                            dcauses.items())) if dcauses else ""),
                         "%d%s" % (len(miss), (" (%s)" % "; ".join("%d %s" % (n, c) for c, n in causes.items()))
                                   if causes else ""),
                         r["overlaps"], "-" if name is None else ("none" if rec is None else "%.1f s" % rec),
                         " ".join("%s:%d" % kv for kv in sorted(r["hosts"].items()))])
    table("PHP jobs (index per tenant every 10 s, framework scheduler every 30 s), lock %s%s" % (
        args.lock, " on the Redis Cluster" if args.lock == "redis" else " over three servers"),
          ["window", "slots", "runs", "duplicates (cause)", "misses (cause)", "overlaps", "heal to every tenant's run",
           "runs by host"], out_rows)

    srows, gaps = state_tally(suite.runs_of(recs, "index.php", "update_state"), t0, t1, faults, args.lock)
    table("State jobs (update-state per resource)", ["window", "runs", "two hosts within the lock's life",
                                                     "runs by host"],
          [[n or "outside the fault windows", srows[n]["runs"], len(srows[n]["close"]),
            " ".join("%s:%d" % kv for kv in sorted(srows[n]["hosts"].items()))] for n in [None] + [f.name for f in faults]])

    fault_rows = []
    for f in faults:
        fault_rows.append([f.name, "%.0f" % (f.t_from - t0), "%.1f" % (f.t_back - f.t_from),
                           "; ".join("+%.1f %s" % (t - f.t_from, s) for t, s in f.steps),
                           "none" if f.state_recovery is None else "%.1f s" % f.state_recovery])
    table("Faults (seconds from the window's start)", ["fault", "from", "held", "steps", "state round trip after"],
          fault_rows)

    host_rows = []
    for d in daemons:
        xs = [x for x in sampler.samples if x[1] == d.name]
        bad, (wi, fi, ws, fs) = lost[d.name]
        host_rows.append([d.name, "%.1f" % (xs[0][2] / 1024) if xs else "-", "%.1f" % (xs[-1][2] / 1024) if xs else "-",
                          "%.1f" % (max(x[2] for x in xs) / 1024) if xs else "-",
                          "%d-%d" % (min(x[3] for x in xs), max(x[3] for x in xs)) if xs else "-",
                          "%d/%d" % (fi, wi), "%d/%d" % (fs, ws), bad, "exit %s, %d left" % stops[d.name]])
    table("Daemons", ["host", "RSS first MiB", "RSS last MiB", "RSS peak MiB", "descriptors", "index finished/runs",
                      "state finished/runs", "unparsable", "stop"], host_rows)

    # ------------------------------------------------------------ verdicts
    o = summary_rows["outside faults"]
    check("outside the faults every slot ran exactly once across the hosts",
          not o["missed"] and not o["duplicates"] and o["slots"] > 0,
          "%d slots, %d runs, %d missed, %d duplicates%s" % (
              o["slots"], o["runs"], len(o["missed"]), len(o["duplicates"]),
              (": %s" % o["duplicates"][:3]) if o["duplicates"] else (": %s" % o["missed"][:3]) if o["missed"] else ""))
    check("outside the faults no two runs of one key overlapped", o["overlaps"] == 0, "%d overlaps" % o["overlaps"])
    so = srows[None]
    check("outside the faults no two hosts ran a resource's state job within the lock's life",
          not so["close"] and so["runs"] > 0, "%d runs, %d pairs%s" % (so["runs"], len(so["close"]),
                                                                       (": %s" % so["close"][:3]) if so["close"] else ""))
    check("outside the faults every resource's state job ran every period", not gaps,
          "%d gaps longer than %.0f s%s" % (len(gaps), suite.STATE_RECOVERY + 2, (": %s" % gaps[:3]) if gaps else ""))
    for f in faults:
        r = summary_rows[f.name]
        unexplained_dups = [x for x in r["duplicates"] if not x["admitted"]]
        unexplained_miss = [m for m in r["missed"] if m[3] == "unexplained"]
        check("%s: duplicates only with a cause the design admits" % f.name, not unexplained_dups,
              "%d duplicates, %d not admitted%s" % (len(r["duplicates"]), len(unexplained_dups),
                                                   (": %s" % unexplained_dups[:3]) if unexplained_dups else ""))
        check("%s: misses only with a cause in the logs" % f.name, not unexplained_miss,
              "%d misses, %d unexplained%s" % (len(r["missed"]), len(unexplained_miss),
                                               (": %s" % unexplained_miss[:3]) if unexplained_miss else ""))
        check("%s: every tenant's index ran within %d s of the heal" % (f.name, GRACE),
              r["recovery"] is not None and r["recovery"] <= GRACE,
              "first run of every tenant %s s after" % (None if r["recovery"] is None else round(r["recovery"], 1)))
    quorum_errors = []
    for d in daemons:
        for x in logs[d.name]:
            if x.get("level") == "error" and "acquiring lock failed" in x.get("msg", ""):
                t = suite.log_time(x.get("time", ""))
                if t0 <= t < t1 and not any(f.window()[0] <= t <= f.window()[1] for f in faults):
                    quorum_errors.append((d.name, round(t - t0, 1), x.get("msg")))
    check("no lock failure at error level outside the faults", not quorum_errors,
          "%d entries%s" % (len(quorum_errors), (": %s" % quorum_errors[:3]) if quorum_errors else ""))
    for d in daemons:
        rc, left = stops[d.name]
        bad, (wi, fi, ws, fs) = lost[d.name]
        out = d.output()
        reports = len(re.findall(r"ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|"
                                 r"ERROR: LeakSanitizer", out))
        fatal = [x for x in logs[d.name] if x.get("level") in ("fatal", "dpanic", "panic")]
        check(d.name + " stopped cleanly, nothing fatal, no sanitizer report",
              rc == 0 and left == 0 and not fatal and reports == 0,
              "exit %s, %d processes left, %d fatal, %d sanitizer reports" % (rc, left, len(fatal), reports))
        check(d.name + " no lost log line", bad == 0 and wi == fi and ws == fs,
              "%d unparsable; index runs %d / finished lines %d; update-state runs %d / finished lines %d" % (
                  bad, wi, fi, ws, fs))
        if args.form == "full":
            mine = [{"t": x[0] - t0, "rss_kb": x[2], "fds": x[3]} for x in sampler.samples if x[1] == d.name]
            ok, detail, _ = suite.memory_verdict(mine, seconds, sanitizer)
            check(d.name + " memory and descriptors do not grow", ok, detail)

    summary = {"lock": args.lock, "form": args.form, "window": [t0, t1], "seconds": seconds,
               "baseline_state_round_trip": baseline, "php": summary_rows,
               "state": {k or "outside faults": v for k, v in srows.items()}, "state_gaps": gaps,
               "faults": [{"name": f.name, "from": f.t_from - t0, "back": f.t_back - t0,
                           "steps": [(round(t - t0, 2), s) for t, s in f.steps],
                           "state_recovery": f.state_recovery} for f in faults],
               "samples": [{"t": round(t - t0, 1), "host": n, "rss_kb": r, "fds": fd} for t, n, r, fd in
                           sampler.samples],
               "checks": suite.CHECKS}
    with open(os.path.join(root, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1, default=str)
    return root


NETS = []


def teardown():
    suite.cleanup()
    while NETS:
        net = NETS.pop()
        net.close()


def leftovers(root, owner):
    """What a finished run left: our namespaces, devices of ours in this namespace, live processes."""
    left = [ns for ns in netns.namespaces() if ns.startswith("%s%d-" % (netns.PREFIX, owner))]
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    left += ["device " + line.split(":")[1].strip() for line in links.splitlines()
             if re.search(r"^\d+: (h-|br0|t-|oxh)", line)]
    left += ["process %s %s" % (n, p.pid) for n, p in suite.PROCS if p.poll() is None]
    if root:
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if root + "/" in cmd:
                left.append("process %s %s" % (pid, cmd[:80]))
    return left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--lock", choices=("redis", "redlock"), required=True)
    ap.add_argument("--form", choices=("full", "short"), default="full")
    ap.add_argument("--seconds", type=int)
    ap.add_argument("--sleep-ms", type=int, default=0, help="how long each console run lasts (default: ends at once)")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.seconds is None:
        args.seconds = 120 if args.form == "short" else int(os.environ.get("RELIABILITY_SECONDS", "600"))
    if args.form == "full" and args.seconds < 600:
        ap.error("every fault in sequence needs at least 600 s")
    why = netns.missing_capability()
    if why:
        print("hosts: cannot make the hosts: " + why, flush=True)
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            return 1
        return 77
    for ns in netns.cleanup():
        note("removed a namespace a dead run left: " + ns)
    for f in ("bin/ordanix", "lib/libordanix_daemon.so"):
        if not os.path.exists(os.path.join(args.build, f)):
            print("hosts: %s missing in %s: build the ordanix and ordanix_daemon targets" % (f, args.build))
            return 1
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda n, _: sys.exit(128 + n))
    root = args.root = args.out or tempfile.mkdtemp(prefix="ordanix-hosts-")
    try:
        run(args)
    except Exception as e:  # noqa: BLE001  (reported as a failed check, after the hosts are gone)
        import traceback
        traceback.print_exc()
        check("the run completed", False, "%s: %s" % (type(e).__name__, e))
    finally:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)  # a second signal must not cut the teardown short
        teardown()
        left = leftovers(root, os.getpid())
        check("nothing left behind: namespaces, devices, processes", not left, ", ".join(left) or "none")
        if root and os.path.exists(os.path.join(root, "summary.json")):
            with open(os.path.join(root, "summary.json")) as f:
                doc = json.load(f)
            doc["checks"] = suite.CHECKS
            with open(os.path.join(root, "summary.json"), "w") as f:
                json.dump(doc, f, indent=1, default=str)
    failed = [c for c in suite.CHECKS if not c["ok"]]
    note("%d checks, %d failed%s" % (len(suite.CHECKS), len(failed),
                                     "; summary in %s/summary.json" % root if root else ""))
    if root and not args.out:
        if failed:
            # Kept for a look, without the daemons' copies of the build (some 100 MB each).
            for n in ("d1", "d2", "d3"):
                for d in ("bin", "lib"):
                    shutil.rmtree(os.path.join(root, n, d), ignore_errors=True)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
