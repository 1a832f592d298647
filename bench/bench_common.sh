# Shared by the shell benchmarks (sourced): timing a command with its peak
# memory, and a quiet disk before each timed step that reads or writes much.
# The sourcing script sets `work` (its work folder) before calling settle.

# Runs a command and writes "<wall seconds> <peak KiB of it and what it
# waited for> <CPU seconds, user and system>" to the file $1: python3 (which
# the set-up installs) in place of GNU time, which a fresh machine lacks.
measure() {
  local out="$1"; shift
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.call(sys.argv[2:])
seconds = time.monotonic() - start
with open(sys.argv[1], "w") as f:
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    f.write("%.2f %d %.2f\n" % (seconds, use.ru_maxrss, use.ru_utime + use.ru_stime))
sys.exit(rc)' "$out" "$@"
}
# Ends the benchmark named $1 unless the programs after it are installed.
requireTools() {
  local bench="$1" tool; shift
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$bench: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
  done
}
dropCaches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
# Drops the caches, then waits until the work folder's disk has done no I/O
# for two seconds (a minute at most): what the corpus copy or one tool's
# runs left the disk to write must not be paid by the next tool's timed
# step. Every first backup and restore starts from here.
settle() {
  dropCaches
  local dev last="" now quiet=0
  dev=$(basename "$(df --output=source "$work" | tail -1)")
  grep -q " $dev " /proc/diskstats || return 0
  for _ in $(seq 120); do
    now=$(awk -v d="$dev" '$3 == d { print $4, $8, $12, $15 }' /proc/diskstats)  # reads, writes, in flight, discards
    if [ "$now" = "$last" ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 4 ] && return 0
    else
      quiet=0
    fi
    last="$now"
    sleep 0.5
  done
}

# Sets up the engine program folder $1 (made by the caller, with the engine
# copied in as vorn) to back up the folder $3 to the local vault $2: links
# stored as links and empty folders restored, as restic and borg do.
configureEngine() {
  local program="$1" vault="$2" tree="$3"
  (
    cd "$program"
    ./vorn -ident bench "$(hostname -s)" example.org > /dev/null
    printf 'bench-encryption-key\n' | ./vorn -pwe - > /dev/null
    printf 'Bench-Master-1\n' | ./vorn -pwk - > /dev/null
    ./vorn -settings vault "$vault" > /dev/null
    ./vorn -settings dolocal 1 > /dev/null
    ./vorn -settings donotfollowlinks 1 > /dev/null
    ./vorn -settings restoreemptyfolders 1 > /dev/null
    printf '[Everyday]\n+ %s /s\n' "$tree" > vorn.sel
  )
}
