#!/usr/bin/env python3
"""An HTTP peer that answers every request with bytes a test wrote, for the
client's own reading of replies.

Usage: raw_reply_peer.py --dir DIR

Listens on a free loopback port and writes it to DIR/port once ready (write
port.tmp, then rename). For each request it reads DIR/reply.json:
  {"pieces": ["HTTP/1.1 200 OK\\r\\n...", ...], "close": false}
and sends the pieces (latin-1 text) one by one, 20 ms apart, so that the client
sees them in separate reads; with "close" it then closes the connection.
Each accepted connection appends a line to DIR/connections.log, each request
head (request line and headers, as received) plus its body length to
DIR/requests.log as a JSON line {"head": ..., "body": N}.
"""
import argparse
import json
import os
import socket
import threading
import time


def read_request(conn, buf):
    """(head, body, rest) of the next request, or None when the client closed."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return head, rest[:length], rest[length:]


def serve(conn, ctl):
    buf = b""
    try:
        while True:
            got = read_request(conn, buf)
            if got is None:
                return
            head, body, buf = got
            with open(os.path.join(ctl, "requests.log"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"head": head.decode("latin-1"), "body": len(body)}) + "\n")
            with open(os.path.join(ctl, "reply.json"), encoding="utf-8") as f:
                reply = json.load(f)
            for i, piece in enumerate(reply["pieces"]):
                if i:
                    time.sleep(0.02)
                conn.sendall(piece.encode("latin-1"))
            if reply.get("close"):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, os.path.join(args.dir, "port"))
    log = os.path.join(args.dir, "connections.log")
    while True:
        conn, _ = srv.accept()
        with open(log, "a", encoding="utf-8") as f:
            f.write("1\n")
        threading.Thread(target=serve, args=(conn, args.dir), daemon=True).start()


if __name__ == "__main__":
    main()
