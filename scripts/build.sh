#!/usr/bin/env bash
# Configures and builds one configuration: build.sh <build-dir> [cmake options...]
# VORN_BUILD_TARGETS="a b" builds only those targets (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
# Line tables only (-g1): stack traces and profiles keep their file and line,
# and the build takes about 40 % less time than with full debug information.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@" >/dev/null
targets=()
for t in ${VORN_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
