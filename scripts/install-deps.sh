#!/usr/bin/env bash
# Installs every Debian package the tree needs to build, test and benchmark.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PKGS=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libasio-dev libssl-dev protobuf-compiler libprotobuf-dev
  libgrpc++-dev protobuf-compiler-grpc libcpp-httplib-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev zlib1g-dev
  libsqlite3-dev libspdlog-dev libfmt-dev libjwt-dev libc-ares-dev
  libnl-route-3-dev libmnl-dev libnatpmp-dev libminiupnpc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping iperf3 nftables miniupnpd-nftables
  # the demo network of run.sh
  curl jq openssl
  # firewall switching, NAT-type discovery and the tray
  ufw stun-server libayatana-appindicator3-dev xvfb
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm (for the js-libp2p interop peers) come from Debian only where
# the machine has none of its own; a preinstalled Node conflicts with Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
