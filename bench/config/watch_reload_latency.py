#!/usr/bin/env python3
"""Rename-to-print latency of the configuration watch.

Runs each given config_probe (built by the config tests) in its own temporary
installation tree, replaces its configuration by atomic rename N times and
measures the time from the rename to the printed record that carries the new
value. With two probes (for example an older build and this one) it prints the
ratio of their medians, measured in the same run, side by side.

  bench/config/watch_reload_latency.py build/bin/config_probe [other/bin/config_probe] [-n 200]

With --in-place it also times an in-place rewrite (truncate, then two writes):
from the last write to the printed record, which includes the settle time.
"""
import argparse
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


class Probe:
    def __init__(self, program):
        self.root = tempfile.mkdtemp(prefix="ordanix-watch-bench-")
        for d in ("bin", "etc", "work"):
            os.makedirs(os.path.join(self.root, d))
        self.exe = os.path.join(self.root, "bin", "config_probe")
        shutil.copy(program, self.exe)
        self.conf = os.path.join(self.root, "etc", "vokt.toml")
        with open(self.conf, "w") as f:
            f.write("[api]\nport = 1\n")
        env = dict(os.environ, PROBE_WAIT_SECONDS="3600")
        self.proc = subprocess.Popen([self.exe, "-c", self.conf], cwd=os.path.join(self.root, "work"),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.buf = b""
        self.wait_for(b"ready\n", 10)

    def wait_for(self, token, timeout):
        deadline = time.monotonic() + timeout
        while token not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(token)
            if self.sel.select(left):
                chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    raise EOFError("probe ended")
                self.buf += chunk
        self.buf = self.buf[self.buf.index(token) + len(token):]
        return time.monotonic()

    def rename(self, port):
        tmp = self.conf + ".tmp"
        with open(tmp, "w") as f:
            f.write("[api]\nport = %d\n" % port)
        t0 = time.monotonic()
        os.rename(tmp, self.conf)
        return self.wait_for(b" Port:%d " % port, 10) - t0

    def in_place(self, port):
        with open(self.conf, "r+") as f:
            f.truncate(0)
            f.flush()
            f.write("[api]\n")
            f.flush()
            time.sleep(0.005)
            f.write("port = %d\n" % port)
            f.flush()
            t0 = time.monotonic()
        return self.wait_for(b" Port:%d " % port, 10) - t0

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def summary(samples):
    ms = sorted(s * 1000 for s in samples)
    p90 = ms[int(len(ms) * 0.9) - 1]
    return statistics.median(ms), p90, ms[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probes", nargs="+")
    ap.add_argument("-n", type=int, default=200)
    ap.add_argument("--in-place", action="store_true")
    args = ap.parse_args()
    probes = [Probe(p) for p in args.probes]
    try:
        results = {p: {"rename": [], "in-place": []} for p in args.probes}
        port = 100
        # Interleaved, so that both probes see the same machine load.
        for _ in range(args.n):
            for path, probe in zip(args.probes, probes):
                port += 1
                results[path]["rename"].append(probe.rename(port))
                if args.in_place:
                    port += 1
                    results[path]["in-place"].append(probe.in_place(port))
        medians = {}
        for path in args.probes:
            for kind, samples in results[path].items():
                if not samples:
                    continue
                med, p90, worst = summary(samples)
                medians.setdefault(kind, []).append(med)
                print("%-60s %-8s n=%d median %.3f ms  p90 %.3f ms  max %.3f ms" %
                      (path, kind, len(samples), med, p90, worst))
        for kind, meds in medians.items():
            if len(meds) > 1 and meds[0] > 0:
                print("%s: median of the 2nd probe / 1st probe = %.2f" % (kind, meds[1] / meds[0]))
    finally:
        for p in probes:
            p.close()


if __name__ == "__main__":
    sys.exit(main())
