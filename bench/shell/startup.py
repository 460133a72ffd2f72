#!/usr/bin/python3
"""Start-up figures of the ordanix program.

  bench/shell/startup.py [build-dir] [--runs N]

1. `ordanix --version`: wall time from spawn to exit (goal: under 10 ms).
2. Start-up to the "ordanix running on" line with cron disabled, in a temporary
   installation (bin/, etc/vokt.toml, logs/): wall time from spawn to that line on
   standard error (goal: under 50 ms). The daemon is stopped with SIGINT after each run.

Both are printed beside the time to spawn and reap /bin/true, measured in the same
run, so the cost of process creation on this host is visible.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_exit(argv, env, runs):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - t0) * 1000)
    return samples


def time_to_running(exe, cwd, env, runs):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen([exe], cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = b""
        while b"ordanix running on" not in line:
            line = p.stderr.readline()
            if not line:
                p.wait()
                sys.exit("the daemon ended before it was running (status %s)" % p.returncode)
        samples.append((time.perf_counter() - t0) * 1000)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
    return samples


def summary(name, samples, goal=None, reference=None):
    med = statistics.median(samples)
    p90 = sorted(samples)[int(0.9 * (len(samples) - 1))]
    text = "%-34s median %7.2f ms  p90 %7.2f ms  min %7.2f ms" % (name, med, p90, min(samples))
    if reference:
        text += "  (%.1fx /bin/true)" % (med / statistics.median(reference))
    if goal is not None:
        text += "  goal < %d ms: %s" % (goal, "met" if med < goal else "NOT met")
    print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    built = os.path.join(args.build, "bin", "ordanix")
    if not os.access(built, os.X_OK):
        sys.exit("no program at %s: build the ordanix target first" % built)

    root = tempfile.mkdtemp(prefix="ordanix-bench-")
    try:
        for d in ("bin", "etc", "logs", "archivedir", "work"):
            os.makedirs(os.path.join(root, d))
        exe = os.path.join(root, "bin", "ordanix")
        shutil.copy2(built, exe)
        with open(os.path.join(root, "etc", "vokt.toml"), "w") as f:
            f.write("[cron]\nenabled = false\n\n[service]\nip = \"127.0.0.1\"\nport = %d\n" % free_port())
        env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "TCMALLOC_SAMPLE_PARAMETER")}

        true_runs = time_exit(["/bin/true"], env, args.runs)
        version_runs = time_exit([exe, "--version"], env, args.runs)
        running_runs = time_to_running(exe, os.path.join(root, "work"), env, args.runs)
        print("%d runs each, %s" % (args.runs, built))
        summary("/bin/true (spawn and reap)", true_runs)
        summary("ordanix --version", version_runs, 10, true_runs)
        summary("start-up to \"ordanix running on\"", running_runs, 50, true_runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
