#!/usr/bin/env python3
"""HTTP stand-in for the console's update-state URL.

Usage: console_http.py --dir DIR [--cert CERT --key KEY] [--host ADDR]

Writes its loopback port (on 127.0.0.1 unless --host names another loopback
address, such as ::1) to DIR/port once listening. Each request is appended
to DIR/requests.jsonl ({"path", "version", "headers"}) before it is answered.
DIR/behaviour.json (read per request) holds {"status": N, "body_bytes": N,
"hang": true}: a body of body_bytes sent slowly after the headers, or no
answer at all.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import threading
import time

LOCK = threading.Lock()


def behaviour(d):
    try:
        with open(os.path.join(d, "behaviour.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        d = self.server.dir
        with LOCK:
            with open(os.path.join(d, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "version": self.request_version,
                                    "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        b = behaviour(d)
        if b.get("hang"):
            time.sleep(60)
            return
        status = int(b.get("status", 200))
        n = int(b.get("body_bytes", 2))
        self.send_response(status)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        try:
            if n <= 2:
                self.wfile.write(b"ok"[:n])
                return
            chunk = b"x" * 4096
            sent = 0
            while sent < n:
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                time.sleep(0.01)
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args()
    if ":" in a.host:
        http.server.ThreadingHTTPServer.address_family = socket.AF_INET6
    srv = http.server.ThreadingHTTPServer((a.host, 0), Handler)
    srv.daemon_threads = True
    srv.dir = a.dir
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, os.path.join(a.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
