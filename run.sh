#!/usr/bin/env bash
# Installs what divi needs, builds it, and runs the product's main job.
# For now the tree holds the foundation and the libp2p stack; this command
# builds everything and says what it will run once the client is complete.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
cat <<MSG
divi is built in ./build.
The main job (divi-server and clients in network namespaces on this machine,
joined through their management APIs) is not assembled yet; the components
built so far are covered by ./test.sh.
MSG
