#!/usr/bin/env bash
# The backup road against restic and borg on one corpus, in one run, on one
# machine: first backup, unchanged re-run and full restore, each timed with
# its peak memory, then the vault sizes and vorn's ratios to the others.
#
#   bash bench/road_bench.sh [work folder below /tmp]   (default /tmp/vorn-road-bench)
#
# Corpus: a copy of /usr/share and four files of 256 MiB, half text (the
# GPL's text repeated), half random bytes. Needs the README's set-up (the engine built in build/, restic
# and borg installed by scripts/install-deps.sh --bench). BENCH_SKIP_BORG=1 leaves
# borg out; BENCH_SMALL=1 uses /usr/share/doc and four files of 16 MiB (a
# quick check of the script itself). BENCH_ROUNDS=N runs vorn and restic N
# times each, in turn (fresh vault and repository every round; the order of
# the two swaps from round to round), checks every round's restored tree and
# reports the median of each step with every round's ratios: on a machine
# whose disk times vary from run to run, one round says little.
# BENCH_BASE=<an earlier build's vorn program> runs that program too, as tool
# "base", in the same rounds and on the same corpus, and reports this build's
# time and CPU seconds of each step against it: a before-and-after pair
# measured side by side under the same load.
# BENCH_RAM=1 (root only) puts the work folder on a tmpfs of its own, so the
# disk's noise leaves the figures: for before-and-after pairs whose difference
# is smaller than what one disk run varies by. The mount stays until the next
# run or an umount of the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh
work="$(realpath -m -- "${1:-/tmp/vorn-road-bench}")"
case "$work" in
  /tmp/?*) ;;
  *) echo "road_bench: the work folder must lie below /tmp" >&2; exit 1 ;;
esac
marker=".vorn-road-bench"
if [ -e "$work" ]; then
  [ -f "$work/$marker" ] || { echo "road_bench: refusing to empty '$work' (no $marker)" >&2; exit 1; }
  if mountpoint -q -- "$work"; then umount -- "$work"; fi
  rm -rf -- "$work"
fi
mkdir -p "$work"
if [ "${BENCH_RAM:-0}" = 1 ]; then
  mount -t tmpfs -o size=16g vorn-road-bench "$work" ||
    { echo "road_bench: BENCH_RAM=1 needs root and a tmpfs" >&2; exit 1; }
fi
touch "$work/$marker"
[ -x "$repo/build/vorn" ] || { echo "road_bench: build the engine first (README)" >&2; exit 1; }
requireTools road_bench restic python3

share=/usr/share
bigMiB=256
if [ "${BENCH_SMALL:-0}" = 1 ]; then share=/usr/share/doc; bigMiB=16; fi

corpus="$work/corpus"
echo "== corpus: copy of $share and four files of $bigMiB MiB"
mkdir -p "$corpus"
cp -a "$share" "$corpus/share" 2>/dev/null || true
# Text half: the GPL's text, repeated; random half: urandom.
cp /usr/share/common-licenses/GPL-3 "$work/text.seed"
# The seed doubled up to 1 MiB gives the same endless stream with a few
# writers instead of one per 35 KB: a loaded machine spawns them slowly.
while [ "$(stat -c %s "$work/text.seed")" -lt 1048576 ]; do
  cat "$work/text.seed" "$work/text.seed" > "$work/text.seed.2" && mv "$work/text.seed.2" "$work/text.seed"
done
half=$((bigMiB / 2))
for n in 1 2 3 4; do
  # The endless writer ends when head closes the pipe: not a failure.
  { (set +o pipefail; while :; do cat "$work/text.seed"; done 2>/dev/null | head -c "$((half << 20))")
    head -c "$((half << 20))" /dev/urandom
  } > "$corpus/mixed-$n.bin"
done
sync
corpusBytes=$(du -sb "$corpus" | cut -f1)
corpusFiles=$(find "$corpus" -type f | wc -l)
corpusMiB=$(awk -v b="$corpusBytes" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "   $corpusFiles files, $corpusMiB MiB"

declare -A secs mem cpu
# Runs a command, records its wall time and peak memory under a key.
timed() {
  local key="$1"; shift
  cd "$prog" 2>/dev/null || true
  local out="$work/time.$key"
  measure "$out" "$@" > "$work/log.$key" 2>&1 || {
    echo "road_bench: '$key' failed:" >&2; tail -20 "$work/log.$key" >&2; exit 1; }
  secs[$key]=$(cut -d' ' -f1 "$out")
  mem[$key]=$(cut -d' ' -f2 "$out")
  cpu[$key]=$(cut -d' ' -f3 "$out")
}
rounds="${BENCH_ROUNDS:-1}"
case "$rounds" in ''|*[!0-9]*|0) echo "road_bench: BENCH_ROUNDS must be a positive number" >&2; exit 1 ;; esac

# Compares a round's restored tree with the corpus; the differences go to
# $work/diff.<tool>.<round>, kept for every round that differs.
checkTree() {
  local tool="$1" round="$2" tree="$3" out="$work/diff.$1.$2"
  if diff -rq --no-dereference "$corpus" "$tree" > "$out"; then
    echo "   $tool: restored tree equals the corpus"
    rm -f -- "$out"
  else
    echo "   $tool: restored tree DIFFERS (see $out)"; treesDiffer=1
  fi
}
treesDiffer=0

# --- vorn (and the earlier build of BENCH_BASE, as "base") ---
base="${BENCH_BASE:-}"
if [ -n "$base" ]; then
  base="$(realpath -- "$base")"
  [ -x "$base" ] || { echo "road_bench: BENCH_BASE '$base' is no program" >&2; exit 1; }
fi
runVorn() { runEngine vorn "$repo/build/vorn" "$1"; }
runBase() { runEngine base "$base" "$1"; }
# The program folder the timed steps run in (restic and borg ignore it).
prog="$work"
# A fresh program folder $work/<tool>-program (prog) for an engine program,
# with its vault $work/<tool>-vault and the corpus selected.
setUpEngine() {
  local t="$1" program="$2"
  prog="$work/$t-program"
  rm -rf -- "$prog" "$work/$t-vault" "$work/$t-restore"
  mkdir -p "$prog"
  cp "$program" "$prog/vorn"
  configureEngine "$prog" "$work/$t-vault" "$corpus"
}
# Runs one round of an engine program under a tool name of its own.
runEngine() {
  local t="$1" program="$2" r="$3"
  echo "== $t (round $r)"
  setUpEngine "$t" "$program"
  settle
  timed "${t}_first_$r" "$prog/vorn" -upload 0
  timed "${t}_again_$r" "$prog/vorn" -upload 0
  mkdir -p "$work/$t-restore"
  settle
  timed "${t}_restore_$r" "$prog/vorn" -r "$work/$t-restore" "$corpus" 1 M 1
  local tree="$work/$t-restore$corpus"
  [ -d "$tree" ] || tree="$work/$t-restore"
  checkTree "$t" "$r" "$tree"
  vaultMiB[$t]=$(size "$work/$t-vault")
}

# --- restic ---
export RESTIC_PASSWORD=bench-encryption-key RESTIC_REPOSITORY="$work/restic-repo"
runRestic() {
  local r="$1"
  echo "== restic (round $r)"
  rm -rf -- "$work/restic-repo" "$work/restic-restore"
  restic init > /dev/null
  settle
  timed "restic_first_$r" restic backup "$corpus"
  timed "restic_again_$r" restic backup "$corpus"
  settle
  timed "restic_restore_$r" restic restore latest --target "$work/restic-restore"
  checkTree restic "$r" "$work/restic-restore$corpus"
  vaultMiB[restic]=$(size "$work/restic-repo")
}

size() { du -sb "$1" | awk '{ printf "%.1f", $1 / 1048576 }'; }
declare -A vaultMiB
# The order of the tools turns from round to round, so none always runs
# first on a cold machine or last on a warm one.
order=(Vorn Restic)
[ -n "$base" ] && order=(Vorn Base Restic)
for r in $(seq "$rounds"); do
  n=${#order[@]}
  for i in $(seq 0 $((n - 1))); do "run${order[$(((i + r - 1) % n))]}" "$r"; done
done

# --- where vorn's time goes ---
# One more round of this build with debug logging on: the engine logs the
# time of each of its steps at the end of each operation ("Step time: ...").
# Debug lines cost a little, so this round's times are not among the
# measured ones.
stepLines() {
  local log
  log=$(ls -t "$prog"/logs/*.html 2>/dev/null | head -n 1)
  [ -n "$log" ] || return 0
  iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | sed 's/<[^>]*>//g' | grep -a 'Step time: ' |
    sed 's/.*Step time: /   /'
}
stepTimes() {
  echo "== vorn's steps (debug round)"
  setUpEngine steps "$repo/build/vorn"
  mkdir -p "$work/steps-restore"
  (cd "$prog" && ./vorn -settings debug 1 > /dev/null)
  local step
  for step in first again restore; do
    settle
    case "$step" in
      restore) timed "steps_$step" "$prog/vorn" -r "$work/steps-restore" "$corpus" 1 M 1 ;;
      *) timed "steps_$step" "$prog/vorn" -upload 0 ;;
    esac
    echo "-- $step: ${secs[steps_$step]} s in all"
    stepLines
    sleep 1  # the next operation's log file is named by its second
  done
}
stepTimes > "$work/steps.txt"

# --- borg ---
haveBorg=0
if [ "${BENCH_SKIP_BORG:-0}" != 1 ] && command -v borg > /dev/null; then
  haveBorg=1
  echo "== borg"
  export BORG_PASSPHRASE=bench-encryption-key BORG_REPO="$work/borg-repo"
  borg init -e repokey > /dev/null 2>&1  # its advice on keys is no result
  settle
  timed borg_first_1 borg create --compression zlib,5 ::first "$corpus"
  timed borg_again_1 borg create --compression zlib,5 ::again "$corpus"
  mkdir -p "$work/borg-restore"
  settle
  timed borg_restore_1 bash -c "cd '$work/borg-restore' && borg extract ::again"
  vaultMiB[borg]=$(size "$work/borg-repo")
fi

# --- report ---
rate() { awk -v b="$corpusBytes" -v s="$1" 'BEGIN { if (s <= 0) s = 0.01; printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a <= 0) a = 0.01; printf "%.2f", b / a }'; }
# The median of a tool's step over its rounds (borg ran once), seconds or
# peak KiB.
median() {
  local -n table="$1"
  local t="$2" step="$3" n=1 r
  [ "$t" = borg ] || n="$rounds"
  for r in $(seq "$n"); do echo "${table[${t}_${step}_$r]}"; done | sort -n |
    awk '{ v[NR] = $1 } END { printf "%s", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
[ "$rounds" -gt 1 ] && echo "medians over $rounds rounds (borg: one round)"
# CPU: the median CPU seconds over the median wall seconds, in cores busy.
printf '%-8s %-10s %9s %10s %12s %10s\n' tool step seconds "MiB/s" "peak MiB" "CPU cores"
tools="vorn restic"
[ -n "$base" ] && tools="$tools base"
[ "$haveBorg" = 1 ] && tools="$tools borg"
declare -A med
for t in $tools; do
  for step in first again restore; do
    med[${t}_$step]=$(median secs "$t" "$step")
    printf '%-8s %-10s %9s %10s %12s %10s\n' "$t" "$step" "${med[${t}_$step]}" "$(rate "${med[${t}_$step]}")" \
      "$(awk -v k="$(median mem "$t" "$step")" 'BEGIN { printf "%.0f", k / 1024 }')" \
      "$(awk -v c="$(median cpu "$t" "$step")" -v w="${med[${t}_$step]}" 'BEGIN { if (w <= 0) w = 0.01; printf "%.2f", c / w }')"
  done
done
echo
echo "vault sizes (MiB): vorn ${vaultMiB[vorn]}  restic ${vaultMiB[restic]}$([ "$haveBorg" = 1 ] && echo "  borg ${vaultMiB[borg]}")"
echo
if [ "$rounds" -gt 1 ]; then
  for r in $(seq "$rounds"); do
    echo "round $r: vorn over restic: first backup $(ratio "${secs[vorn_first_$r]}" "${secs[restic_first_$r]}")x," \
      "unchanged re-run $(ratio "${secs[vorn_again_$r]}" "${secs[restic_again_$r]}")x," \
      "restore $(ratio "${secs[vorn_restore_$r]}" "${secs[restic_restore_$r]}")x"
  done
fi
echo "vorn speed-up over restic (target): first backup $(ratio "${med[vorn_first]}" "${med[restic_first]}")x (3x)," \
  "unchanged re-run $(ratio "${med[vorn_again]}" "${med[restic_again]}")x (3x)," \
  "restore $(ratio "${med[vorn_restore]}" "${med[restic_restore]}")x (3x)"
if [ -n "$base" ]; then
  for r in $(seq "$rounds"); do
    echo "round $r: this build's time against the earlier build's: first backup $(ratio "${secs[base_first_$r]}" "${secs[vorn_first_$r]}")," \
      "unchanged re-run $(ratio "${secs[base_again_$r]}" "${secs[vorn_again_$r]}")," \
      "restore $(ratio "${secs[base_restore_$r]}" "${secs[vorn_restore_$r]}")"
  done
  echo "this build's time against the earlier build's (medians; above 1.00 is slower):" \
    "first backup $(ratio "${med[base_first]}" "${med[vorn_first]}")," \
    "unchanged re-run $(ratio "${med[base_again]}" "${med[vorn_again]}")," \
    "restore $(ratio "${med[base_restore]}" "${med[vorn_restore]}")"
  echo "this build's CPU seconds against the earlier build's (medians; above 1.00 is more):" \
    "first backup $(ratio "$(median cpu base first)" "$(median cpu vorn first)")," \
    "unchanged re-run $(ratio "$(median cpu base again)" "$(median cpu vorn again)")," \
    "restore $(ratio "$(median cpu base restore)" "$(median cpu vorn restore)")"
  echo "vault sizes (MiB): this build ${vaultMiB[vorn]}, earlier build ${vaultMiB[base]}"
fi
if [ "$haveBorg" = 1 ]; then
  echo "vorn speed-up over borg: first backup $(ratio "${med[vorn_first]}" "${med[borg_first]}")x," \
    "unchanged re-run $(ratio "${med[vorn_again]}" "${med[borg_again]}")x," \
    "restore $(ratio "${med[vorn_restore]}" "${med[borg_restore]}")x"
fi
echo
cat "$work/steps.txt"
[ "$treesDiffer" = 0 ] || { echo "road_bench: a restored tree differs from the corpus" >&2; exit 1; }
