#!/usr/bin/env python3
"""Where a daemon's resident memory goes during a reliability run: live heap or the
allocator's free memory, and which part grows.

    memprofile.py sample OUT [--every 30] [--until EPOCH] > samples.jsonl
        every daemon of the suite's OUT directory (found by its bin/ordanix): RSS and
        smaps_rollup's Anonymous / Private_Dirty, threads, and the sizes of the
        anonymous mappings by kind (heap, the 64 MiB arenas of other threads, 8 MiB
        thread stacks with their guard page, other), one JSON line per daemon.
    memprofile.py heap PID [--trim]
        through gdb: malloc_info's totals (bytes the arenas hold, bytes free in them,
        so in use = held - free) and the RSS; with --trim, malloc_trim(0) and the same
        figures after it.
    memprofile.py live HEAPTRACK_FILE...
        for each heaptrack file (copies of one attached run, taken at two or more
        times): the bytes allocated since the attach and not yet freed, per call
        site; then the sites whose figure grew from the first copy to the last.

An attached heaptrack sees only what is allocated after it attaches, so a site's
"live" figure at one time holds both its churn (objects that replaced ones made before
the attach) and its growth; the churn stops rising once the old objects have all been
replaced, the growth of a leak does not. Hence the comparison of two copies.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET


def daemons(out):
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
        except OSError:
            continue
        if exe.startswith(os.path.abspath(out) + "/") and exe.endswith("/bin/ordanix"):
            found[int(name)] = os.path.basename(os.path.dirname(os.path.dirname(exe)))
    return found


def rollup(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                figures[m.group(1)] = int(m.group(2))
    return figures


def anon_kinds(pid):
    """kB resident in anonymous mappings, by kind. Arenas of other threads are 64 MiB
    aligned reservations (rw part + ---p rest); thread stacks are rw mappings that follow
    a 4 kB ---p guard page."""
    kinds = {"heap": 0, "arena": 0, "stack": 0, "other": 0}
    prev_guard = False
    start = end = 0
    kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$", line)
            if head:
                s, e, perms, inode, path = head.groups()
                start, end = int(s, 16), int(e, 16)
                anon = inode == "0" and (path == "" or path == "[heap]")
                kind = None
                if anon and "rw" in perms:
                    if path == "[heap]":
                        kind = "heap"
                    elif prev_guard:
                        kind = "stack"
                    elif start % (64 << 20) == 0:
                        kind = "arena"
                    else:
                        kind = "other"
                prev_guard = anon and perms.startswith("---") and end - start == 4096
                continue
            m = re.match(r"Rss:\s+(\d+) kB", line)
            if m and kind:
                kinds[kind] += int(m.group(1))
    return kinds


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def sample(args):
    t0 = time.time()
    while True:
        for pid, name in sorted(daemons(args.out).items()):
            try:
                r = rollup(pid)
                line = {"t": round(time.time(), 1), "host": name, "pid": pid, "rss_kb": r.get("Rss"),
                        "anon_kb": r.get("Anonymous"), "private_dirty_kb": r.get("Private_Dirty"),
                        "threads": threads(pid), "anon_by_kind_kb": anon_kinds(pid)}
            except OSError:
                continue
            print(json.dumps(line), flush=True)
        if args.until and time.time() >= args.until:
            return 0
        time.sleep(max(1.0, args.every - (time.time() - t0) % args.every))


def gdb(pid, commands):
    argv = ["gdb", "-p", str(pid), "-batch", "-nx"]
    for c in commands:
        argv += ["-ex", c]
    return subprocess.run(argv, capture_output=True, text=True, timeout=120).stdout


def malloc_totals(pid):
    with tempfile.NamedTemporaryFile(prefix="malloc-info-", suffix=".xml", delete=False) as f:
        path = f.name
    os.chmod(path, 0o666)
    gdb(pid, ['call (void*)fopen("%s", "w")' % path, "call (int)malloc_info(0, $1)", "call (int)fclose($1)"])
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    root = ET.fromstring(text)
    heaps = root.findall("heap")
    total = {}
    for t in root.findall("total"):
        total["%s_%s" % (t.get("type"), "count")] = int(t.get("count"))
        total["%s_%s" % (t.get("type"), "size")] = int(t.get("size"))
    held = sum(int(s.get("size")) for s in root.findall("system") if s.get("type") == "current")
    out = {"arenas": len(heaps), "held_kb": held // 1024,
           "free_kb": (total.get("fast_size", 0) + total.get("rest_size", 0)) // 1024,
           "mmap_kb": total.get("mmap_size", 0) // 1024}
    out["in_use_kb"] = out["held_kb"] - out["free_kb"]
    return out


def heap(args):
    report = {"pid": args.pid, "before": dict(malloc_totals(args.pid), rss_kb=rollup(args.pid)["Rss"])}
    if args.trim:
        gdb(args.pid, ["call (int)malloc_trim(0)"])
        report["after_trim"] = dict(malloc_totals(args.pid), rss_kb=rollup(args.pid)["Rss"])
    print(json.dumps(report, indent=1))
    return 0


def live_sites(path, depth=8):
    """{backtrace: bytes live} from heaptrack_print's leak listing, unmerged; a backtrace is
    the allocating frame and the first frames in this project's sources, DEPTH in all."""
    text = subprocess.run(["heaptrack_print", "-f", path, "-l", "1", "-p", "0", "-a", "0", "-T", "0",
                           "-m", "0", "-n", "1000000"], capture_output=True, text=True).stdout
    sites, total = {}, None
    entries = re.split(r"\n(?=\S)", text.split("MEMORY LEAKS", 1)[-1])
    for e in entries:
        m = re.match(r"(\d+(?:\.\d+)?)([KMGT]?)B? leaked over \d+ calls from", e)
        if not m:
            continue
        frames = []  # [name, this project's file:line or None]
        for line in e.splitlines()[1:]:
            if line.startswith("    at ") and frames and "/src/" in line and "/usr/" not in line:
                frames[-1][1] = line.strip()[3:].split("/src/", 1)[-1]
            elif line.startswith("  ") and not line.startswith("    "):
                frames.append([re.sub(r"\(.*\)", "()", line.strip()), None])
        # the allocating frame, then the frames in this project's sources
        shown = frames[:1] + [f for f in frames[1:] if f[1]]
        key = " < ".join("%s %s" % (n, w) if w else n for n, w in shown[:depth])
        sites[key] = sites.get(key, 0) + scale(m.group(1), m.group(2))
    m = re.search(r"total memory leaked: (\d+(?:\.\d+)?)([KMGT]?)", text)
    if m:
        total = scale(m.group(1), m.group(2))
    return sites, total


def scale(num, unit):
    return float(num) * {"": 1, "K": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}[unit]


def live(args):
    tables = []
    for p in args.files:
        sites, total = live_sites(p)
        tables.append(sites)
        print("%s: %.0f kB live from allocations since the attach" % (p, (total or 0) / 1e3))
    first, last = tables[0], tables[-1]
    grown = sorted(((last.get(s, 0) - first.get(s, 0), s) for s in set(first) | set(last)), reverse=True)
    print("\ngrowth per call site, first copy -> last copy (bytes; top %d):" % args.top)
    for delta, site in grown[:args.top]:
        print("%10.0f  %10.0f -> %10.0f  %s" % (delta, first.get(site, 0), last.get(site, 0), site))
    print("sum of growth over all sites: %.0f kB" % (sum(d for d, _ in grown) / 1e3))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("sample")
    s.add_argument("out")
    s.add_argument("--every", type=float, default=30)
    s.add_argument("--until", type=float)
    h = sub.add_parser("heap")
    h.add_argument("pid", type=int)
    h.add_argument("--trim", action="store_true")
    lv = sub.add_parser("live")
    lv.add_argument("files", nargs="+")
    lv.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    return {"sample": sample, "heap": heap, "live": live}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
