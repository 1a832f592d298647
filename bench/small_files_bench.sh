#!/usr/bin/env bash
# Many small files against restic: a generated tree of BENCH_FILES files
# (default 1,000,000) of 1 to 7 KiB each, half text and half random bytes,
# in folders of 1,000; the first backup, the unchanged re-run and the
# restore of one folder, each timed with its peak memory and CPU use, for
# vorn and restic side by side. Not part of CI: the corpus alone takes
# several GiB and minutes to write.
#
#   bash bench/small_files_bench.sh [work folder] [vorn program]
#     (defaults /tmp/vorn-small-files-bench and build/vorn)
#
# The corpus is kept in the work folder and used again by a later run (its
# complete folders as they are); everything else there is made afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh
work="$(realpath -m -- "${1:-/tmp/vorn-small-files-bench}")"
program="$(realpath -m -- "${2:-build/vorn}")"
files="${BENCH_FILES:-1000000}"
case "$files" in ''|*[!0-9]*|0) echo "small_files_bench: BENCH_FILES must be a positive number" >&2; exit 1 ;; esac
case "$work" in
  /|/home|/usr|/usr/*|/etc|/etc/*|"$repo"|"$repo"/*) echo "small_files_bench: '$work' is no work folder" >&2; exit 1 ;;
esac
marker=".vorn-small-files-bench"
if [ -e "$work" ]; then
  [ -f "$work/$marker" ] || { echo "small_files_bench: refusing to use '$work' (no $marker)" >&2; exit 1; }
  find "$work" -mindepth 1 -maxdepth 1 ! -name corpus ! -name corpus.files ! -name "$marker" -exec rm -rf -- {} +
fi
mkdir -p "$work"
touch "$work/$marker"
[ -x "$program" ] || { echo "small_files_bench: no vorn program at '$program' (README)" >&2; exit 1; }
requireTools small_files_bench restic python3

corpus="$work/corpus"
if [ "$(cat "$work/corpus.files" 2>/dev/null)" != "$files" ]; then
  echo "== corpus: $files files of 1 to 7 KiB"
  rm -f -- "$work/corpus.files"
  # Each folder's files come from a generator seeded by the folder's number:
  # a folder that holds its count of files already is kept as it is, and
  # folders beyond the count are removed.
  python3 - "$corpus" "$files" <<'PY'
import multiprocessing, os, random, shutil, sys
root, total = sys.argv[1], int(sys.argv[2])
per = 1000
folders = (total + per - 1) // per
text = open("/usr/share/common-licenses/GPL-3", "rb").read()
def folder(d):
    rng = random.Random(d)
    path = os.path.join(root, "d%04d" % d)
    count = min(per, total - d * per)
    if os.path.isdir(path) and len(os.listdir(path)) == count:
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for f in range(count):
        size = rng.randint(1024, 7 * 1024)
        at = rng.randrange(len(text) - size)
        half = size // 2
        with open(os.path.join(path, "f%04d.dat" % f), "wb") as out:
            out.write(text[at:at + half] + rng.randbytes(size - half))
os.makedirs(root, exist_ok=True)
for name in os.listdir(root):
    if not (name.startswith("d") and name[1:].isdigit() and int(name[1:]) < folders):
        shutil.rmtree(os.path.join(root, name))
with multiprocessing.Pool(6) as pool:
    pool.map(folder, range(folders), chunksize=4)
PY
  echo "$files" > "$work/corpus.files"
fi
sync
corpusBytes=$(du -sb "$corpus" | cut -f1)
corpusMiB=$(awk -v b="$corpusBytes" 'BEGIN { printf "%.1f", b / 1048576 }')
folder="$corpus/d0000"
echo "   $files files, $corpusMiB MiB; the restore takes back $folder"

declare -A secs mem cpu
# Runs a command in the folder $1 and records its figures under the key $2.
timed() {
  local dir="$1" key="$2"; shift 2
  local out="$work/time.$key"
  (cd "$dir" && measure "$out" "$@") > "$work/log.$key" 2>&1 || {
    echo "small_files_bench: '$key' failed:" >&2; tail -20 "$work/log.$key" >&2; exit 1; }
  read -r secs[$key] mem[$key] cpu[$key] < "$out"
  echo "   $key: ${secs[$key]} s, $((mem[$key] / 1024)) MiB peak"
}
treesDiffer=0
checkTree() {
  if diff -rq --no-dereference "$folder" "$2" > "$work/diff.$1"; then
    echo "   $1: restored folder equals the corpus's"
  else
    echo "   $1: restored folder DIFFERS (see $work/diff.$1)"; treesDiffer=1
  fi
}

echo "== vorn"
prog="$work/vorn-program"
mkdir -p "$prog" "$work/vorn-restore"
cp "$program" "$prog/vorn"
configureEngine "$prog" "$work/vorn-vault" "$corpus"
settle
timed "$prog" vorn_first ./vorn -upload 0
timed "$prog" vorn_again ./vorn -upload 0
settle
timed "$prog" vorn_restore ./vorn -r "$work/vorn-restore" "$folder" 1 M 1
checkTree vorn "$work/vorn-restore$folder"

echo "== restic"
export RESTIC_PASSWORD=bench-encryption-key RESTIC_REPOSITORY="$work/restic-repo"
restic init > /dev/null
settle
timed "$work" restic_first restic backup "$corpus"
timed "$work" restic_again restic backup "$corpus"
settle
timed "$work" restic_restore restic restore latest --target "$work/restic-restore" --include "$folder"
checkTree restic "$work/restic-restore$folder"

echo
printf '%-8s %-10s %9s %12s %10s\n' tool step seconds "peak MiB" "CPU cores"
for t in vorn restic; do
  for step in first again restore; do
    k="${t}_$step"
    printf '%-8s %-10s %9s %12s %10s\n' "$t" "$step" "${secs[$k]}" "$((mem[$k] / 1024))" \
      "$(awk -v c="${cpu[$k]}" -v w="${secs[$k]}" 'BEGIN { if (w <= 0) w = 0.01; printf "%.2f", c / w }')"
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a <= 0) a = 0.01; printf "%.2f", b / a }'; }
echo "vorn speed-up over restic (target): first backup $(ratio "${secs[vorn_first]}" "${secs[restic_first]}")x," \
  "unchanged re-run $(ratio "${secs[vorn_again]}" "${secs[restic_again]}")x (3x)," \
  "restore of one folder $(ratio "${secs[vorn_restore]}" "${secs[restic_restore]}")x"
peak=0
for step in first again restore; do [ "${mem[vorn_$step]}" -gt "$peak" ] && peak=${mem[vorn_$step]}; done
echo "vorn's peak memory: $((peak / 1024)) MiB (under 1024)"
[ "$treesDiffer" = 0 ] || { echo "small_files_bench: a restored folder differs from the corpus" >&2; exit 1; }
