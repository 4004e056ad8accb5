#!/usr/bin/env bash
# Installs what the tree needs, builds it and runs every test.
#
#   ./test.sh            main build (g++) with all tests, then the sanitizer
#                        leg (clang, ASan+UBSan) with the unit and fuzz tests
#   ./test.sh main       only the main build and its tests
#   ./test.sh sanitize   only the sanitizer leg
#
# Build folders: build/ and build-asan/. ctest's own summary closes each leg.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

legs=("${@:-main sanitize}")
legs=(${legs[@]})

bash scripts/install-deps.sh
if [ -f tests/interop/package.json ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
# Paths relative to the checkout, so that another clone reuses compilations.
export CCACHE_BASEDIR="$PWD"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

for leg in "${legs[@]}"; do
  case "$leg" in
    main)
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build build -j "$jobs"
      (cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
      ;;
    sanitize)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DDIVI_SANITIZE=ON -DDIVI_BENCHMARKS=OFF
      cmake --build build-asan -j "$jobs" --target divi_unit_and_fuzz
      (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j "$jobs" -L 'unit|fuzz' --timeout 600)
      ;;
    *) echo "test.sh: unknown leg '$leg' (main, sanitize)" >&2; exit 2 ;;
  esac
done
