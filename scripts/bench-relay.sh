#!/usr/bin/env bash
# NAT traversal figures of the engine, measured in a namespace internet (two
# members behind NAT routers, the network's relay on a public segment):
#   - time from first contact (through the relay) to the direct connection,
#     behind endpoint-independent NATs;
#   - VPN throughput through the relay (iperf3 through the TUN devices),
#     behind a symmetric NAT where no hole punch can succeed.
# Needs root. Everything stays inside namespaces the test creates.
#
#   scripts/bench-relay.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
ninja -C "$build" -j2 core_daemon_nat_e2e_test divi-engine-test-node | tail -n 1
"$build/core/daemon/core_daemon_nat_e2e_test" --gtest_also_run_disabled_tests \
  --gtest_filter='Nat/EngineNatTest.RelayThenDirectWherePunchable/EndpointIndependent:Nat/EngineNatTest.DISABLED_RelayedThroughput/Symmetric' |
  grep '^engine:'
