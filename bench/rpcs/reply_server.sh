# Sourced by the RPC benchmarks: nginx on a free loopback port answering every
# POST /RPC2 with the fixed node.ping reply.
#   start_reply_server DIR   sets `port` and `nginx_pid`; stop it with `kill "$nginx_pid"`.
start_reply_server() {
  local dir=$1 nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local reply='<?xml version="1.0"?><methodResponse><params><param><value><string>{"code":0,"message":"ok","Version":"1.0"}</string></value></param></params></methodResponse>'
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$port;
    location = /RPC2 {
      default_type text/xml;
      return 200 '$reply';
    }
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 50); do
    /usr/bin/python3 - "$port" <<'PY' 2>/dev/null && break
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
PY
    sleep 0.1
  done
}
