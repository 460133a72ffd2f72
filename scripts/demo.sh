#!/usr/bin/env bash
# Sets everything up and runs the daemon in the foreground against a self-contained
# demo installation on loopback: an installation tree in a temporary directory
# (bin/, etc/ with vokt.toml, .env and the key file, logs/, archivedir/), the
# daemon's JSON log mirrored to the terminal. Ctrl-C stops it and removes the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default -G Ninja >/dev/null
cmake --build --preset default --target ordanix ordanix_daemon -j "$(nproc)"

demo=$(mktemp -d /tmp/ordanix-demo-XXXXXX)
cleanup() { rm -rf "$demo"; }
trap cleanup EXIT
mkdir -p "$demo"/{bin,lib,etc,logs,archivedir,wwwroot}
cp build/bin/ordanix "$demo/bin/"
cp build/lib/libordanix_daemon.so "$demo/lib/"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
prof_port=$(free_port)

# Installation key material: a fresh key file and mask for this demo only.
head -c 24 /dev/urandom | base64 > "$demo/etc/.cc"
mask=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32)
cat > "$demo/etc/.env" <<ENV
# demo secrets, generated for this run
S_MASK=$mask
ENV
chmod 600 "$demo/etc/.env" "$demo/etc/.cc"

cat > "$demo/etc/vokt.toml" <<TOML
[cron]
enabled = true
endpoint_dir = "$demo/wwwroot"

[log]
level = 1
path = "$demo/logs"
archive_dir = "$demo/archivedir"
log_stdout = true

[service]
ip = "127.0.0.1"
port = $api_port

[perfprof]
enabled = true
ip = "127.0.0.1"
port = $prof_port
TOML

echo "demo installation: $demo"
echo "profiling endpoint: http://127.0.0.1:$prof_port/debug/prof/   log: $demo/logs/ordanix.log"
echo "edit $demo/etc/vokt.toml to see it reloaded; Ctrl-C to stop"
"$demo/bin/ordanix" -c "$demo/etc/vokt.toml" || true
