#!/usr/bin/env python3
"""The whole daemon under state-job load; see run.sh for what is measured and how.

e2e.py --build DIR --case unpinned|pinned|burst --resources N [--tenants T] [--seconds S]
"""
import argparse
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
DEMO = os.path.join(ROOT, "scripts", "demo")
PERIOD = 9  # cron.state_task_interval
CLK_TCK = os.sysconf("SC_CLK_TCK")
REPLY = ('<?xml version="1.0"?><methodResponse><params><param><value><string>'
         '{"code":0,"message":"ok","Version":"1.0"}</string></value></param></params></methodResponse>')

CHILDREN = []  # (name, Popen, how to stop it), stopped in reverse order
ROOTS = []  # temp dirs, removed on every way out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pinned(argv, cpus):
    return (["taskset", "-c", cpus] + argv) if cpus else argv


def as_nobody(argv):
    return (["runuser", "-u", "nobody", "--"] + argv) if os.getuid() == 0 else argv


def start(name, argv, out, stop, **kw):
    log = open(out, "ab")
    p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True, **kw)
    log.close()
    CHILDREN.append((name, p, stop))
    return p


def kill_group(p, sig):
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass


def stop_group(p, sig=signal.SIGTERM, timeout=15):
    if p.poll() is None:
        kill_group(p, sig)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    kill_group(p, signal.SIGKILL)  # what is left of the group (php children, nginx workers)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        pass


def stop_all():
    while CHILDREN:
        name, p, stop = CHILDREN.pop()
        try:
            stop(p)
        except Exception as e:  # noqa: BLE001  (the rest must still be stopped)
            print("stopping %s: %s" % (name, e), file=sys.stderr)
            kill_group(p, signal.SIGKILL)


def wait_for(what, fn, timeout=60.0):
    t0 = time.time()
    while time.time() - t0 < timeout:
        if fn():
            return
        time.sleep(0.1)
    raise RuntimeError("%s not ready after %.0f s" % (what, timeout))


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- PostgreSQL

class Postgres:
    def __init__(self, root, cpus):
        self.dir = os.path.join(root, "pg")
        os.makedirs(self.dir)
        self.port = free_port()
        self.password = "".join(random.choice("abcdefghijkmnpqrstuvwxyz23456789") for _ in range(20))
        versions = sorted(os.listdir("/usr/lib/postgresql"), key=lambda v: [int(x) for x in v.split(".")])
        self.bin = "/usr/lib/postgresql/%s/bin" % versions[-1]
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
            f.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 500\n"
                    % (self.port, self.dir))
        start("postgres", pinned(as_nobody([self.bin + "/postgres", "-D", self.dir + "/data"]), cpus),
              os.path.join(root, "postgresql.log"), self.stop)
        wait_for("PostgreSQL", lambda: subprocess.run(["pg_isready", "-q", "-h", self.dir, "-p", str(self.port)])
                 .returncode == 0)

    def stop(self, p):
        subprocess.run(as_nobody([self.bin + "/pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w", "-t", "30",
                                  "stop"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        stop_group(p, signal.SIGINT, 10)

    def psql(self, db, *args):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-p", str(self.port),
                        "-U", "console", "-d", db] + list(args), check=True, stdout=subprocess.DEVNULL)

    def fill(self, counts, node_port):
        tenants = len(counts)
        schema = os.path.join(FIXTURES, "schema", "console.sql")
        self.psql("postgres", *sum((["-c", "CREATE DATABASE %s" % d] for d in
                                    ["console"] + ["t%d" % i for i in range(tenants)]), []))
        rows = ", ".join("(%d, 't%d', 'cc-t%d')" % (i + 1, i, i) for i in range(tenants))
        self.psql("console", "-f", schema, "-c", "INSERT INTO tenant VALUES %s" % rows,
                  "-c", "INSERT INTO sys_config VALUES (1, 'cc_uuid', 'cc-main')")
        for i, per_tenant in enumerate(counts):
            # Nodes only (kind 0, plain http, no proxy): each job pings and calls the update-state URL.
            self.psql("t%d" % i, "-f", schema, "-c",
                      "INSERT INTO res_obj SELECT 't%d-node-' || j, 'node ' || j, 0, 0, '127.0.0.1', %d, '127.0.0.1',"
                      " 'x86', 1, 0, NULL, 1700000000, 'bench', 0 FROM generate_series(1, %d) j;"
                      " INSERT INTO nodes SELECT 't%d-node-' || j, 'node ' || j, NULL FROM generate_series(1, %d) j;"
                      " ANALYZE" % (i, node_port, per_tenant, i, per_tenant))


# ---------------------------------------------------------------- nginx

def start_nginx(root, cpus):
    d = os.path.join(root, "nginx")
    os.makedirs(os.path.join(d, "tmp"))
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write("""worker_processes 4;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  log_format e2e '$msec $status $request_uri';
  client_body_temp_path %(d)s/tmp/body;
  proxy_temp_path %(d)s/tmp/proxy;
  fastcgi_temp_path %(d)s/tmp/fastcgi;
  uwsgi_temp_path %(d)s/tmp/uwsgi;
  scgi_temp_path %(d)s/tmp/scgi;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    location = /RPC2 {
      access_log %(d)s/ping.log e2e buffer=256k flush=1s;
      default_type text/xml;
      return 200 '%(reply)s';
    }
    location /cron/update_state/ {
      access_log %(d)s/state.log e2e buffer=256k flush=1s;
      return 200 'ok';
    }
  }
}
""" % {"d": d, "port": port, "reply": REPLY})
    start("nginx", pinned(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-g", "daemon off;"], cpus),
          os.path.join(d, "nginx.out"), lambda p: stop_group(p, signal.SIGTERM, 10))
    wait_for("nginx", lambda: listening(port))
    return port, os.path.join(d, "ping.log"), os.path.join(d, "state.log")


# ---------------------------------------------------------------- the daemon

def toml(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def start_daemon(root, build, pg, node_port, cpus, extra_cron):
    d = os.path.join(root, "ordanix")
    for sub in ("bin", "lib", "etc", "logs", "archivedir", "work"):
        os.makedirs(os.path.join(d, sub))
    shutil.copy2(os.path.join(build, "bin", "ordanix"), os.path.join(d, "bin"))
    lib = os.path.join(build, "lib", "libordanix_daemon.so")
    if os.path.exists(lib):
        shutil.copy2(lib, os.path.join(d, "lib"))
    subprocess.run(["/usr/bin/python3", os.path.join(DEMO, "keys.py"), os.path.join(d, "etc")], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, DEMO_DB_PASSWORD=pg.password))
    console = os.path.join(root, "console")
    for sub in ("wwwroot", "webapi"):
        shutil.copytree(os.path.join(FIXTURES, "console", sub), os.path.join(console, sub))
    api_port = free_port()
    level = os.environ.get("LOG_LEVEL", "")
    conf = os.path.join(d, "etc", "vokt.toml")
    with open(conf, "w") as f:
        f.write(
            "[cron]\nenabled = true\nendpoint_dir = %s\nstate_task_interval = %d\ntask_type = \"http\"\n"
            "protocol = \"http\"\ntask_server = \"127.0.0.1\"\ntask_port = %d\n%s\n"
            "[db]\ndriver = \"postgres\"\nhost = \"127.0.0.1\"\nport = %d\nssl = false\nplain = true\n"
            "user = \"console\"\ndb_name = \"console\"\n\n"
            "[push]\nenabled = false\n\n"
            "[log]\n%spath = %s\narchive_dir = %s\nlog_stdout = false\n\n"
            "[service]\nip = \"127.0.0.1\"\nport = %d\n\n[perfprof]\nenabled = false\n"
            % (toml(os.path.join(console, "wwwroot", "app", "cron")), PERIOD, node_port, extra_cron, pg.port,
               ("level = %d\n" % int(level)) if level else "", toml(os.path.join(d, "logs")),
               toml(os.path.join(d, "archivedir")), api_port))
    env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")}
    p = start("ordanix", pinned([os.path.join(d, "bin", "ordanix"), "-c", conf], cpus), os.path.join(d, "daemon.out"),
              lambda p: stop_group(p, signal.SIGTERM, 15), cwd=os.path.join(d, "work"), env=env)
    return p, api_port


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads, children not included


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(v.split()[0])
    return out


def tcp_counters():
    """Host-wide TCP counters: listen-queue overflows and drops, retransmitted segments."""
    out = {}
    for path in ("/proc/net/netstat", "/proc/net/snmp"):
        with open(path) as f:
            lines = f.read().splitlines()
        for head, vals in zip(lines[::2], lines[1::2]):
            for k, v in zip(head.split()[1:], vals.split()[1:]):
                out[head.split(":")[0] + "." + k] = int(v)
    keys = ("TcpExt.ListenOverflows", "TcpExt.ListenDrops", "Tcp.RetransSegs")
    return [out.get(k, 0) for k in keys]


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def lateness_metric(api_port):
    """The daemon's own start-lateness histogram (cumulative buckets), or None."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % api_port, timeout=20) as r:
            text = r.read().decode("utf-8", "replace")
    except OSError:
        return None
    b = {}
    for m in re.finditer(r'^ordanix_state_job_start_lateness_seconds_bucket\{le="([^"]+)"\} (\S+)$', text, re.M):
        b[float(m.group(1))] = float(m.group(2))
    return b or None


def metric_quantile(b0, b1, q):
    if not b0 or not b1:
        return None
    les = sorted(b1)
    diff = [(le, b1[le] - b0.get(le, 0)) for le in les]
    total = diff[-1][1]
    if total <= 0:
        return None
    for le, c in diff:
        if c >= q * total:
            return le
    return les[-1]


def read_log(path):
    """(time in ms, status, uri) per line; nginx's $msec has millisecond resolution."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split(" ", 2)
                if len(parts) == 3:
                    sec, ms = parts[0].split(".")
                    out.append((int(sec) * 1000 + int(ms), parts[1], parts[2].rstrip("\n")))
    except FileNotFoundError:
        pass
    return out


def uuid_of(uri):
    m = re.match(r"/cron/update_state/([^/]+)/", uri)
    return m.group(1) if m else None


def pct(sorted_vals, q):
    if not sorted_vals:
        return float("nan")
    return sorted_vals[min(len(sorted_vals) - 1, max(0, math.ceil(q * len(sorted_vals)) - 1))]


def tail(sorted_vals, edges=(20, 100, 250, 500)):
    n = max(1, len(sorted_vals))
    return ", ".join("%.2f %%" % (100.0 * sum(1 for v in sorted_vals if v >= e) / n) for e in edges)


def sleep_until(t):
    while True:
        left = t - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))


def run(args):
    tenants = args.tenants
    counts = [args.resources // tenants + (1 if i < args.resources % tenants else 0) for i in range(tenants)]
    total = sum(counts)
    periods = max(1, args.seconds // PERIOD)
    cpus = args.pin if args.case == "pinned" else ""
    others = ""
    if cpus:
        mine = set()
        for part in cpus.split(","):
            lo, _, hi = part.partition("-")
            mine.update(range(int(lo), int(hi or lo) + 1))
        rest = sorted(set(os.sched_getaffinity(0)) - mine)
        others = ",".join(map(str, rest)) if rest else ""
        if rest:
            os.sched_setaffinity(0, rest)  # this script's own log reading stays off the daemon's cores
    # The burst: the smallest per-plan pause (10 ms bound) and tenants started close together, so the
    # first runs, and with them every later slot, crowd into a few seconds of the period.
    extra = "max_start_up_time = 0\ncron_index_interval = 1000\n" if args.case == "burst" else ""

    root = tempfile.mkdtemp(prefix="ordanix-e2e-")
    ROOTS.append(root)
    os.chmod(root, 0o755)  # PostgreSQL runs as nobody below it
    try:
        pg = Postgres(root, others)
        node_port, ping_log, state_log = start_nginx(root, others)
        pg.fill(counts, node_port)
        t_start = time.time()
        daemon, api_port = start_daemon(root, args.build, pg, node_port, cpus, extra)
        pid = daemon.pid

        # Warm-up: until every resource has had its first job (its update-state call seen), which is
        # the end of the start-up spread; from then on every job is due on a whole second.
        first = {}
        deadline = t_start + args.warmup_limit
        offset = 0
        while len(first) < total and time.time() < deadline:
            if daemon.poll() is not None:
                raise RuntimeError("the daemon ended (status %s), see %s" % (daemon.returncode, root))
            time.sleep(1)
            rows = read_log(state_log)
            for t, _, uri in rows[offset:]:
                u = uuid_of(uri)
                if u and u not in first:
                    first[u] = t
            offset = len(rows)
        if not first:
            raise RuntimeError("no state job reached the stand-in within %d s" % args.warmup_limit)
        spread_end = max(first.values()) / 1000.0
        spread_begin = min(first.values()) / 1000.0
        planned = len(first)
        t0 = math.ceil(spread_end) + PERIOD  # one settling period past the spread
        t1 = t0 + periods * PERIOD
        sleep_until(t0 - 1.5)
        m0 = lateness_metric(api_port)
        sleep_until(t0)
        c0 = cpu_ticks(pid)
        n0 = tcp_counters()
        peak_threads, loads = 0, []
        while time.time() < t1 - 0.5:
            time.sleep(min(1.0, max(0.0, t1 - time.time())))
            peak_threads = max(peak_threads, status(pid).get("Threads", 0))
            loads.append(float(loadavg()[0]))
        sleep_until(t1)
        c1 = cpu_ticks(pid)
        n1 = tcp_counters()
        st = status(pid)
        logs = sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(os.path.join(root, "ordanix", "logs"))
                   for f in fs)
        load_end = loadavg()
        m1 = lateness_metric(api_port)
        time.sleep(3.5)  # late calls of the last second; nginx flushes its log buffers every second
    finally:
        stop_all()
    pings = [t for t, s, _ in read_log(ping_log) if t0 * 1000 <= t < t1 * 1000]
    bad = sum(1 for t, s, _ in read_log(ping_log) if t0 * 1000 <= t < t1 * 1000 and s != "200")
    states = [(t, uuid_of(uri)) for t, _, uri in read_log(state_log) if t0 * 1000 <= t < (t1 + 3) * 1000]
    shutil.rmtree(root, ignore_errors=True)

    # Due time of each ping: the whole second at or before it (every run after a plan's first is due on
    # a whole second). Valid while lateness stays under a second; checked against each second's count
    # of due jobs from each resource's first-period phase.
    late = sorted(t % 1000 for t in pings)
    # The update-state URL names its resource: its due time is the latest whole second at or before it
    # in the resource's slot (the second, mod 9, most of its calls fall in), so no wrap below a period.
    by_res = {}
    for t, u in states:
        by_res.setdefault(u, []).append(t)
    late_state = []
    for ts in by_res.values():
        seen = [0] * PERIOD
        for t in ts:
            seen[(t // 1000) % PERIOD] += 1
        slot = seen.index(max(seen))
        for t in ts:
            due = (t // 1000 - ((t // 1000 - slot) % PERIOD)) * 1000
            if t0 * 1000 <= due < t1 * 1000:
                late_state.append(t - due)
    late_state.sort()
    slots = [0] * PERIOD
    for t in first.values():
        slots[(t // 1000) % PERIOD] += 1
    per_sec = {}
    for t in pings:
        per_sec[t // 1000] = per_sec.get(t // 1000, 0) + 1
    worst = max((abs(per_sec.get(s, 0) - slots[s % PERIOD]) for s in range(t0, t1)), default=0)
    # Each second's own p99, to tell a late busy second from a late spell.
    by_sec = {}
    for t in pings:
        by_sec.setdefault(t // 1000, []).append(t % 1000)
    sec_p99 = {sec: pct(sorted(v), 0.99) for sec, v in by_sec.items()}
    busiest = slots.index(max(slots))
    busy_late = sorted(v for sec, vs in by_sec.items() if sec % PERIOD == busiest for v in vs)
    worst_sec = max(sec_p99, key=sec_p99.get) if sec_p99 else t0
    expected_rate = total / PERIOD
    rate = len(pings) / (t1 - t0)
    cpu_s = (c1 - c0) / CLK_TCK
    q99 = metric_quantile(m0, m1, 0.99)

    per = ("%d" % counts[0]) if counts[0] == counts[-1] else "%d-%d" % (counts[-1], counts[0])
    print("== %s, %d resources (%d tenants x %s), period %d s; window %d s (%d periods) from %s; "
          "start-up spread %.1f s (first jobs %.1f-%.1f s after start)" % (
              args.case, total, tenants, per, PERIOD, t1 - t0, periods, time.strftime("%H:%M:%S", time.gmtime(t0)),
              spread_end - spread_begin, spread_begin - t_start, spread_end - t_start))
    print("   load average 1/5/15 min at the end %s (1-min during the window %.1f-%.1f)%s" % (
        "/".join(load_end), min(loads) if loads else float("nan"), max(loads) if loads else float("nan"),
        "; daemon on CPUs %s, PostgreSQL and nginx on %s" % (cpus, others or "the same") if cpus else ""))
    print("   jobs/s %.1f, expected %.1f (%.2f %%); pings %d, expected %d%s; resources planned %d of %d" % (
        rate, expected_rate, 100.0 * rate / expected_rate, len(pings), total * periods,
        ", %d answered other than 200" % bad if bad else "", planned, total))
    print("   start lateness at the node stand-in: p50 %d ms, p99 %d ms, max %d ms (nginx $msec, 1 ms resolution)" % (
        pct(late, 0.5), pct(late, 0.99), late[-1] if late else -1))
    print("   due per second (from each resource's first-period phase): max %d, min %d (expected mean %.0f); "
          "largest gap between a second's due and received pings %d" % (max(slots), min(slots), expected_rate, worst))
    print("   pings at or past 20/100/250/500 ms late: %s; in the busiest slot's seconds (%d due each) p99 %d ms; "
          "latest second %s (%d pings) p99 %d ms; seconds with p99 past 100 ms: %d of %d" % (
              tail(late), max(slots), pct(busy_late, 0.99), time.strftime("%H:%M:%S", time.gmtime(worst_sec)),
              len(by_sec.get(worst_sec, [])), sec_p99.get(worst_sec, -1),
              sum(1 for v in sec_p99.values() if v >= 100), t1 - t0))
    print("   update-state call (the job's last step) at the stand-in: p50 %d ms, p99 %d ms, max %d ms after its due "
          "time, %d calls of %d due; at or past 20/100/250/500/1000 ms: %s" % (
              pct(late_state, 0.5), pct(late_state, 0.99), late_state[-1] if late_state else -1, len(late_state),
              total * periods, tail(late_state, (20, 100, 250, 500, 1000))))
    print("   daemon's own start-lateness histogram over the window: p99 <= %s; host TCP over the window "
          "(every process): listen overflows %d, listen drops %d, retransmitted segments %d" % (
              ("%g ms" % (q99 * 1000)) if q99 else "n/a", n1[0] - n0[0], n1[1] - n0[1], n1[2] - n0[2]))
    print("   daemon CPU %.0f us per job (%.1f %% of one core), VmRSS %.0f MB, VmHWM %.0f MB, threads %d (peak %d); "
          "its log files %.0f MB at the end (rotated ones compressed)" % (
        cpu_s / max(1, len(pings)) * 1e6, 100.0 * cpu_s / (t1 - t0), st.get("VmRSS", 0) / 1024.0,
        st.get("VmHWM", 0) / 1024.0, st.get("Threads", 0), peak_threads, logs / 1e6))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--case", choices=("unpinned", "pinned", "burst"), required=True)
    ap.add_argument("--resources", type=int, default=10000)
    ap.add_argument("--tenants", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=54)
    ap.add_argument("--pin", default="2,3")
    ap.add_argument("--warmup-limit", type=int, default=240)
    args = ap.parse_args()

    def ended(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, ended)
    try:
        run(args)
    finally:
        stop_all()
        for r in ROOTS:
            shutil.rmtree(r, ignore_errors=True)


if __name__ == "__main__":
    main()
