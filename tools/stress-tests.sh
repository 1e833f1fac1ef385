#!/usr/bin/env bash
# Runs the test suites again and again on a machine loaded twice over, to show they do not depend
# on timing: builds as CI does (tools/ci-lib.sh), starts a busy loop per core and a disk writer that
# syncs, then runs, with no retry, the plain unit suite 5 times, the platform tests 3 times, the
# unit suite under ASan+UBSan 3 times and under TSan 3 times, and the end-to-end tests twice,
# printing each round's failures and time. Fails if any round failed. Not part of CI (too long).
#
# ZQ_STRESS_ROUNDS="unit=5 platform=3 asan=3 tsan=3 e2e=2" changes the counts (0 leaves a suite out).
set -uo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh || exit 1
source tools/ci-lib.sh

declare -A rounds=([unit]=5 [platform]=3 [asan]=3 [tsan]=3 [e2e]=2)
for pair in ${ZQ_STRESS_ROUNDS:-}; do rounds[${pair%%=*}]=${pair#*=}; done

echo "== build (plain, ASan+UBSan, TSan) and the end-to-end driver"
build_plain && build_asan && build_tsan && install_e2e_driver || { echo "build failed"; exit 1; }

# The load: a busy loop per core, and a writer that syncs every write, all ended on exit.
load=()
end_load() { [ ${#load[@]} -eq 0 ] || kill "${load[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "${scratch:-}"; }
trap end_load EXIT
trap 'exit 130' INT TERM
scratch=$(mktemp -d)
for _ in $(seq "$jobs"); do
  (while :; do :; done) &
  load+=($!)
done
(while :; do dd if=/dev/zero of="$scratch/sync" bs=64k count=64 conv=fsync status=none; done) &
load+=($!)
echo "== load: $jobs busy loops and a syncing disk writer"

# round SUITE N COMMAND...: one round, its time and its failures.
failed_rounds=0
summary=()
round() {
  local suite=$1 n=$2 log started status
  shift 2
  log="build/stress-$suite-$n.log"
  started=$SECONDS
  "$@" >"$log" 2>&1
  status=$?
  local took=$(( SECONDS - started ))
  if [ "$status" -eq 0 ]; then
    summary+=("$suite round $n: passed in $took s")
  else
    failed_rounds=$(( failed_rounds + 1 ))
    summary+=("$suite round $n: FAILED in $took s (log: $log)")
    grep -E "^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception)\)|^(FAILED|ERROR) |ThreadSanitizer reports: [1-9]|not on the allow list" "$log" | sed 's/^/    /'
  fi
  echo "${summary[-1]}"
}

for n in $(seq "${rounds[unit]}"); do round unit "$n" run_ctest build -LE platform; done
for n in $(seq "${rounds[platform]}"); do round platform "$n" run_ctest build --on-display -L platform; done
for n in $(seq "${rounds[asan]}"); do round asan "$n" run_asan_ctest; done
for n in $(seq "${rounds[tsan]}"); do round tsan "$n" run_tsan_ctest -LE injected-race; done
for n in $(seq "${rounds[e2e]}"); do round e2e "$n" run_e2e "$PWD/build/stress-e2e-$n.xml"; done

echo "== summary (load: $jobs busy loops and a syncing disk writer)"
printf '%s\n' "${summary[@]}"
echo "failed rounds: $failed_rounds; all rounds: $SECONDS s"
[ "$failed_rounds" -eq 0 ]
