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
  libssl-dev libpq-dev libmariadb-dev unixodbc-dev libhiredis-dev
  libcurl4-openssl-dev libpugixml-dev libboost-dev prometheus-cpp-dev libsystemd-dev libyaml-cpp-dev
  libgoogle-perftools-dev libunwind-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # servers and peers used by tests, benchmarks and the demo
  postgresql postgresql-contrib mariadb-server mariadb-client redis-server redis-tools
  prometheus-pushgateway prometheus nginx php-fpm php-cli php-pgsql
  prometheus-nginx-exporter prometheus-postgres-exporter
  dbus python3-dbusmock python3-dbus python3-gi python3-yaml odbc-postgresql unixodbc
  wrk nmap python3 openssl curl procps util-linux iproute2 systemd tzdata
  # the reliability suite's hosts: cuts and loss in network namespaces, delayed links
  nftables vde2
  # the Debian package: shlibdeps, its checker, and man pages for lintian's check
  dpkg-dev lintian man-db groff-base
  # the system test boots the package in a container
  debootstrap systemd-container
  # the status page's test renders it in a headless browser
  chromium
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
  before=$(dpkg-query -W -f='${Package}\n' 2>/dev/null | sort)
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  after=$(dpkg-query -W -f='${Package}\n' 2>/dev/null | sort)
  # The servers are for the tests and the demo, which start their own: keep the
  # services of packages installed by this run from starting at boot. Services the
  # machine had before stay as they were. Unit names differ from package names, so
  # ask each new package which units it ships.
  for pkg in $(comm -13 <(echo "$before") <(echo "$after")); do
    for unit in $(dpkg -L "$pkg" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket)$' | xargs -r -n1 basename); do
      "${sudo_cmd[@]}" systemctl disable --no-reload "$unit" >/dev/null 2>&1 || true
    done
    for script in $(dpkg -L "$pkg" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' | xargs -r -n1 basename); do
      "${sudo_cmd[@]}" update-rc.d "$script" disable >/dev/null 2>&1 || true
    done
  done
fi
