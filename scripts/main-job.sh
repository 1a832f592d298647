#!/usr/bin/env bash
# Installs what is needed, builds the engine and runs the main job on a
# fresh program folder under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
(cd build && ctest --output-on-failure -R 'IniRoundTrip')
