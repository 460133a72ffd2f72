#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are skipped by apt-get; the index is refreshed once.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git ninja-build
  clang-16 libclang-rt-16-dev
  # libraries
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev zlib1g-dev
  libssl-dev libpq-dev libmariadb-dev unixodbc-dev libhiredis-dev libcpp-httplib-dev
  libcurl4-openssl-dev libpugixml-dev prometheus-cpp-dev libsystemd-dev libyaml-cpp-dev
  libgoogle-perftools-dev libunwind-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # servers and peers used by tests, benchmarks and the demo
  postgresql postgresql-contrib mariadb-server mariadb-client redis-server redis-tools
  prometheus-pushgateway prometheus nginx php-fpm php-cli php-pgsql
  dbus python3-dbusmock python3-dbus python3-gi odbc-postgresql unixodbc
  wrk nmap python3 openssl curl procps util-linux iproute2 systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  # Servers are started by the tests themselves: keep package scripts from starting them here.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
