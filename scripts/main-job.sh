#!/usr/bin/env bash
# Installs what is needed, builds the engine, sets up a new program folder
# under /tmp with the README's first set-up commands and runs the engine's
# connection and throughput test against its local vault folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
demo="${VORN_DEMO_FOLDER:-/tmp/vorn-demo}"
marker=".vorn-demo-folder"
# The folder is emptied only when this script made it: it must be a folder
# of its own below /tmp and carry the marker left by an earlier main job.
# Anything else (an empty value, "/", a home folder) is refused untouched.
demo="$(realpath -m -- "$demo")"
case "$demo" in
  /tmp/?*) ;;
  *) echo "main-job: refusing demo folder '$demo': it must lie below /tmp" >&2; exit 1 ;;
esac
if [ -e "$demo" ]; then
  if [ ! -f "$demo/$marker" ]; then
    echo "main-job: refusing to empty '$demo': not a folder made by this script (no $marker)" >&2
    exit 1
  fi
  rm -rf -- "$demo"
fi
mkdir -p "$demo/program" "$demo/data"
touch "$demo/$marker"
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
