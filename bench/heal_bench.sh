#!/usr/bin/env bash
# A large repair: a generated tree of BENCH_FILES small files (default
# 50,000, 1 to 7 KiB each, in folders of 1,000) is backed up into the local
# vault, every second block file of the vault is then deleted outside the
# program, and the next backup is timed: it names every lost block, flags
# the files, and stores them again. The figures: the seconds and peak memory
# of that backup, the seconds of its vault checks (from its step times), the
# lines it wrote, and whether a last unchanged backup finds nothing to mend.
#
#   bash bench/heal_bench.sh [work folder] [vorn program]
#     (defaults /tmp/vorn-heal-bench and build/vorn)
#
# Everything in the work folder is made afresh and removed at the end,
# unless BENCH_KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh
work="$(realpath -m -- "${1:-/tmp/vorn-heal-bench}")"
program="$(realpath -m -- "${2:-build/vorn}")"
files="${BENCH_FILES:-50000}"
case "$files" in ''|*[!0-9]*|0) echo "heal_bench: BENCH_FILES must be a positive number" >&2; exit 1 ;; esac
case "$work" in
  /|/home|/usr|/usr/*|/etc|/etc/*|"$repo"|"$repo"/*) echo "heal_bench: '$work' is no work folder" >&2; exit 1 ;;
esac
marker=".vorn-heal-bench"
if [ -e "$work" ]; then
  [ -f "$work/$marker" ] || { echo "heal_bench: refusing to use '$work' (no $marker)" >&2; exit 1; }
  find "$work" -mindepth 1 -maxdepth 1 ! -name "$marker" -exec rm -rf -- {} +
fi
mkdir -p "$work"
touch "$work/$marker"
[ -x "$program" ] || { echo "heal_bench: no vorn program at '$program' (README)" >&2; exit 1; }
requireTools heal_bench python3 sqlite3

corpus="$work/corpus"
python3 - "$corpus" "$files" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for n in range(total):
    folder = os.path.join(root, "d%04d" % (n // 1000))
    if n % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "f%04d.dat" % (n % 1000)), "wb") as out:
        out.write(rng.randbytes(rng.randint(1024, 7 * 1024)))
PY

prog="$work/vorn-program"
vault="$work/vorn-vault"
mkdir -p "$prog"
cp "$program" "$prog/vorn"
configureEngine "$prog" "$vault" "$corpus"
(cd "$prog" && ./vorn -settings debug 1 > /dev/null)
run() { (cd "$prog" && measure "$work/time.$1" ./vorn -upload 0) > "$work/out.$1" 2>&1 || true; }
run first
blocks=$(find "$vault" -type f -regextype posix-extended -regex '.*/[0-9a-f]{64}' | sort)
total=$(printf '%s\n' "$blocks" | grep -c .)
printf '%s\n' "$blocks" | awk 'NR % 2 == 0' | xargs -r rm -f --
lost=$((total / 2))
echo "== $files files, $total blocks stored, $lost block files deleted"
rm -rf "$prog/logs"
settle
run heal
read -r secs peak _ < "$work/time.heal"
log=$(find "$prog/logs" -name '*.html' | head -1)
text="$work/heal.log"
iconv -f UTF-16 -t UTF-8 "$log" > "$text"
count() { grep -c -- "$1" "$text" || true; }
echo "   repair backup: $secs s, $((peak / 1024)) MiB peak"
echo "   lost-block warnings: $(count 'Could not find block'), files flagged: $(count 'Triggering (b) re-backup')"
grep -o 'Step time: [^<]*' "$text" | sed 's/^/   /' || true
grep -o 'Exiting with[^<]*' "$text" | sed 's/^/   /'
rm -rf "$prog/logs"
run again
log=$(find "$prog/logs" -name '*.html' | head -1)
echo "   next backup: $(iconv -f UTF-16 -t UTF-8 "$log" | grep -o 'Exiting with[^<]*'), $(iconv -f UTF-16 -t UTF-8 "$log" | grep -c 'Triggering' || true) files flagged"
[ "${BENCH_KEEP:-0}" = 1 ] || rm -rf -- "$work"
