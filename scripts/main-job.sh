#!/usr/bin/env bash
# Installs what is needed, builds the engine, sets up a new program folder
# under /tmp with the README's first set-up commands and runs the engine's
# connection and throughput test, a backup of a sample folder into its local
# vault folder and a restore of it that is compared with the source.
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
mkdir -p "$demo/data/photos 2026"
head -c 3000000 /dev/urandom > "$demo/data/photos 2026/random.bin"
cp -r /usr/share/common-licenses "$demo/data/licenses"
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
./vorn -upload 0
echo "backup done"
echo
./vorn -r "$demo/restore" "$demo/data" 1 M 1
echo
# A restore below a destination keeps each file's full path under it.
diff -r "$demo/data" "$demo/restore$demo/data"
echo "restored tree equals the source"
echo "main job done: program folder $demo/program, local vault $demo/vault, restore $demo/restore"
