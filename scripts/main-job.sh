#!/usr/bin/env bash
# Installs what is needed, builds the engine, sets up a new program folder
# under /tmp with the README's first set-up commands and runs the engine's
# connection and throughput test against its local vault folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
demo="${VORN_DEMO_FOLDER:-/tmp/vorn-demo}"
rm -rf "$demo"
mkdir -p "$demo/program" "$demo/data"
cp build/vorn "$demo/program/"
echo "some data to keep" > "$demo/data/notes.txt"
cd "$demo/program"
./vorn -ident demo "$(hostname -s)" example.org
printf 'demo-encryption-key\n' | ./vorn -pwe -
printf 'Demo-Master-1\n' | ./vorn -pwk -
./vorn -settings organization "Example Ltd"
./vorn -settings vault "$demo/vault"
./vorn -settings dolocal 1
printf '[Everyday]\n+ %s /s\n' "$demo/data" > vorn.sel
./vorn -connect
echo
echo "main job done: program folder $demo/program, local vault $demo/vault"
