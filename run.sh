#!/usr/bin/env bash
# Installs what divi needs, builds the client and divi-server, and runs the
# product's main job: a small divi network on this machine, in network
# namespaces named dvdemo-* (scripts/demo/demo.sh says what it brings up).
#
#   ./run.sh           brings it up, shows it working, then waits; Ctrl-C
#                      removes every namespace, process and file it made
#   ./run.sh --once    the same, then exits (also DIVI_DEMO_ONCE=1); the exit
#                      status says whether every step worked
#
# DIVI_BUILD_DIR chooses the build folder (./build).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
BUILD_DIR=${DIVI_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)" --target rizavo-v2o-64zuz divi-server
exec bash scripts/demo/demo.sh --build "$BUILD_DIR" "$@"
