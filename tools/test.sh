#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests (plain, under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer), the platform tests and
# the end-to-end tests of the built bundle under Xvfb with a private D-Bus session, and the fuzz
# targets side by side for a bounded time (about two and a half minutes). A test that skips fails
# the run unless tools/allowed-skips.txt names it. Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
source tools/ci-lib.sh
# The end-to-end tests' browser driver is fetched while the builds run.
install_e2e_driver &
npm_ci=$!

# stage NAME: ends the stage before (printing how long it took) and starts NAME.
stage() {
  if [ -n "${stage_name:-}" ]; then echo "-- $stage_name: $(( SECONDS - stage_started )) s"; fi
  stage_name=$1
  stage_started=$SECONDS
  [ -z "$1" ] || echo "== $1"
}

stage "build"
build_plain

stage "clang-tidy on the lines changed since ${ZQ_TIDY_BASE:-HEAD~1}"
# Its own compile database, configured only: without the precompiled header (a GCC one clang cannot
# read) and with the fuzz targets in it, as clang would build them.
CC=clang CXX=clang++ cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_PCH=OFF -DZQ_FUZZ=ON >/dev/null
tools/tidy-changed.sh build-tidy

stage "unit tests"
run_ctest build -LE platform

stage "platform tests (under Xvfb: the cookie manager needs a display)"
run_ctest build --on-display -L platform

stage "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build_asan
run_asan_ctest

stage "unit tests under ThreadSanitizer"
build_tsan
run_tsan_ctest -LE injected-race

stage "the ThreadSanitizer stage fails on a deliberate race"
if run_tsan_ctest -L injected-race >build-tsan/injected-race.log 2>&1; then
  cat build-tsan/injected-race.log
  echo "the ThreadSanitizer stage passed with a race in it"
  exit 1
fi
grep -h "^SUMMARY: ThreadSanitizer" build-tsan/tsan-logs/*

if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  stage "fuzz targets (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_FUZZ=ON -DZQ_BUILD_APP=OFF "${cached[@]}" >/dev/null
  fuzzers=$(for f in tests/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j"$jobs" --target $fuzzers
  # The targets run side by side, half as many at once as there are cores, within a wall-clock
  # budget of about two and a half minutes for all of them (at least 15 s each); one input that
  # takes 10 s counts as a hang.
  count=$(echo "$fuzzers" | wc -w)
  parallel=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
  rounds=$(( (count + parallel - 1) / parallel ))
  seconds=${ZQ_FUZZ_SECONDS:-$(( ${ZQ_FUZZ_TOTAL_SECONDS:-150} / rounds > 15 ? ${ZQ_FUZZ_TOTAL_SECONDS:-150} / rounds : 15 ))}
  started=$SECONDS
  run_fuzzer() {
    local name=$1 corpus=build-fuzz/corpus/$1 log=build-fuzz/$1.log dict=()
    # The seed corpus is copied, so what the fuzzer adds never lands in the repository.
    rm -rf "$corpus" && mkdir -p "$corpus"
    if [ -d tests/fuzz/corpus/"$name" ]; then cp -R tests/fuzz/corpus/"$name"/. "$corpus"/; fi
    if [ -f tests/fuzz/"$name".dict ]; then dict=(-dict=tests/fuzz/"$name".dict); fi
    if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      build-fuzz/"$name" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/"$name"- -print_final_stats=1 >"$log" 2>&1; then
      echo "$name: no finding in $seconds s ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
    else
      tail -60 "$log"
      echo "$name: FAILED (artifact: build-fuzz/$name-*)"
      return 1
    fi
  }
  failed=0
  pids=()
  for name in $fuzzers; do
    run_fuzzer "$name" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$parallel" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  echo "fuzz targets: $(( SECONDS - started )) s"
  [ "$failed" -eq 0 ] || exit 1
fi

stage "end-to-end tests"
wait "$npm_ci" || { cat build/npm-ci.log; echo "npm ci failed"; exit 1; }
run_e2e build/e2e-junit.xml
stage ""
echo "-- all stages: $SECONDS s"
