#!/usr/bin/env python3
"""The demo's script for its peers: rewrites the behaviour files of the node, IA-proxy
and schedule-server stand-ins every PERIOD seconds, so that the console's states keep
changing while the daemon runs.

Usage: scene.py --root DIR --tenants m,n,s [--period SECONDS]

DIR/node-a, node-b, sched and iaproxy are the stand-ins' control directories. On each
step node-b answers or fails in turn, the rules move through a cycle of states, and
every third step the schedule server's token expires (the first rule query answers
with the token-expired code, so the daemon has to fetch a new token).
"""
import argparse
import json
import os
import time

TOKEN_EXPIRED = -1011112119
RULE_CYCLE = ["RUNNING", "WAITING", "IDLE", "FAILED"]


def write(path, doc):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.replace(tmp, path)  # a stand-in never reads half a file


def text(doc):
    return {"string": json.dumps(doc, separators=(",", ":"))}


def ping(step):
    return {"node.ping": text({"code": 0, "message": "", "Version": "demo-%d" % step})}


def rules_info(tenants, step, now):
    out = []
    for i, t in enumerate(tenants):
        status = RULE_CYCLE[(step + i) % len(RULE_CYCLE)]
        for task, client in (("bk-a", "node-a"), ("bk-b", "node-b"), ("rc-a", "node-a"), ("vb", "node-a")):
            out.append({"biz_type": "", "rc_time": now, "task_uuid": "%s-%s" % (t, task),
                        "next_plan": {"next_time": now + 3600, "sched_name": "nightly"},
                        "mount_path": "/mnt/%s" % t, "status": status, "wk_uuid": "%s-%s" % (t, client),
                        "time": now})
    return out


def sched(tenants, step, now):
    answer = text({"code": 0, "message": "", "rules_info": rules_info(tenants, step, now)})
    query = {"seq": [{"int": TOKEN_EXPIRED}, answer]} if step % 3 == 0 else answer
    return {
        "schedule.backup_rule_info": query,
        "rpc.getPublicKey": text({"error": 0, "publicKey": "demo-key"}),
        "rpc.node_os_auth": text({"code": 0, "token": "token-%d" % step, "message": ""}),
        "schedule.sched_status": text({"code": 0, "message": "", "name": "demo-sched", "data": [
            {"status": True, "mem_used": 1 << 20, "running_time": "%ds" % (step * 10), "pid": "4242",
             "ip": "127.0.0.1", "etcd_status": "healthy"}]}),
    }


def iaproxy(tenants, step):
    healthy = step % 2 == 0
    nodes = {"%s-anode" % t: {"state": "online", "ver": "1",
                              "Processes": {"agent": "OK", "mover": "Ignore" if healthy else "stopped"}}
             for t in tenants}
    dbs = {"%s-adb" % t: {"state": "normal" if healthy else "abnormal", "version": "15"} for t in tenants}
    rules = {"%s-srule" % t: {"wStage": "track", "bStage": "track", "wState": 0, "bState": 0 if healthy else 1}
             for t in tenants}
    return {
        "IA.RPC_NODE_STATUS": text({"Result": 0, "Nodes": nodes}),
        "IA.RPC_DB_STATE": text({"Result": 0, "Dbs": dbs}),
        "IA.RPC_RULE_STATE": text({"Result": 0, "Msg": "", "Rules": rules}),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--tenants", required=True)
    ap.add_argument("--period", type=float, default=20)
    args = ap.parse_args()
    tenants = args.tenants.split(",")
    step = 0
    while True:
        now = int(time.time())
        d = lambda name: os.path.join(args.root, name, "behaviour.json")  # noqa: E731
        write(d("node-a"), ping(step))
        write(d("node-b"), ping(step) if step % 2 == 0 else {"*": {"status": 503}})
        write(d("sched"), sched(tenants, step, now))
        write(d("iaproxy"), iaproxy(tenants, step))
        step += 1
        time.sleep(args.period)


if __name__ == "__main__":
    main()
