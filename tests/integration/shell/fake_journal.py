#!/usr/bin/python3
"""A stand-in for the system journal, for a run in a private mount namespace.

Usage: fake_journal.py <socket> <entries.jsonl> [--vanish-after N] -- <program> [args...]

Binds the journal's datagram socket, runs the program as a service would be run
(INVOCATION_ID set), stops it with SIGTERM once it logged "running on", and writes
every received entry as one JSON object per line. Exits with the program's status.
With --vanish-after N the journal goes away (nobody reads its socket) after N entries;
the program is stopped a second later.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time


def parse(datagram):
    entry, i = {}, 0
    while i < len(datagram):
        nl = datagram.find(b"\n", i)
        if nl < 0:
            break
        line = datagram[i:nl]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            i = nl + 1
        else:  # binary form: KEY\n<64-bit little-endian length><data>\n
            key = line
            (size,) = struct.unpack_from("<Q", datagram, nl + 1)
            start = nl + 9
            value = datagram[start:start + size]
            i = start + size + 1
        entry[key.decode()] = value.decode(errors="replace")
    return entry


def main():
    sock_path, out_path = sys.argv[1], sys.argv[2]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    vanish_after = None
    if "--vanish-after" in sys.argv[:sys.argv.index("--")]:
        vanish_after = int(sys.argv[sys.argv.index("--vanish-after") + 1])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    sock.settimeout(0.2)
    env = dict(os.environ, INVOCATION_ID="0f1e2d3c4b5a69788796a5b4c3d2e1f0")
    child = subprocess.Popen(cmd, env=env)
    entries, stopped, deadline = [], False, time.time() + 20
    while time.time() < deadline:
        if vanish_after is not None and len(entries) >= vanish_after:
            sock.close()  # the socket file stays, with nobody behind it
            time.sleep(1)
            child.send_signal(signal.SIGTERM)
            status = child.wait(timeout=10)
            with open(out_path, "w") as out:
                for e in entries:
                    out.write(json.dumps(e) + "\n")
            sys.exit(status if status >= 0 else 128 - status)
        try:
            entries.append(parse(sock.recv(65536)))
        except socket.timeout:
            pass
        # With --vanish-after the stop comes only once the journal is gone: a stop
        # sent before would race its own entry against the close.
        if vanish_after is None and not stopped and any("running on" in e.get("MESSAGE", "") for e in entries):
            time.sleep(0.2)
            child.send_signal(signal.SIGTERM)
            stopped = True
        if child.poll() is not None:
            break
    if child.poll() is None:
        child.kill()
    status = child.wait()
    try:  # whatever arrived while the program ended
        sock.settimeout(0.2)
        while True:
            entries.append(parse(sock.recv(65536)))
    except socket.timeout:
        pass
    with open(out_path, "w") as out:
        for e in entries:
            out.write(json.dumps(e) + "\n")
    sys.exit(status if status >= 0 else 128 - status)


main()
