#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the fuzz targets for a bounded time (about five
# minutes together), and the end-to-end tests of the built bundle under Xvfb with a private D-Bus
# session.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== unit tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 300)

if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_FUZZ=ON -DZQ_BUILD_APP=OFF >/dev/null
  fuzzers=$(for f in tests/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j"$jobs" --target $fuzzers
  # All targets together get about five minutes; one input that takes 10 s counts as a hang.
  count=$(echo "$fuzzers" | wc -w)
  seconds=${ZQ_FUZZ_SECONDS:-$(( ${ZQ_FUZZ_TOTAL_SECONDS:-300} / count ))}
  started=$SECONDS
  for name in $fuzzers; do
    # The seed corpus is copied, so what the fuzzer adds never lands in the repository.
    corpus=build-fuzz/corpus/$name
    rm -rf "$corpus" && mkdir -p "$corpus"
    if [ -d tests/fuzz/corpus/"$name" ]; then cp -R tests/fuzz/corpus/"$name"/. "$corpus"/; fi
    dict=()
    if [ -f tests/fuzz/"$name".dict ]; then dict=(-dict=tests/fuzz/"$name".dict); fi
    log=build-fuzz/$name.log
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      build-fuzz/"$name" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/"$name"- -print_final_stats=1 >"$log" 2>&1 \
      || { tail -60 "$log"; echo "$name: FAILED (artifact: build-fuzz/$name-*)"; exit 1; }
    echo "$name: no finding in $seconds s ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  done
  echo "fuzz stage: $(( SECONDS - started )) s"
fi

echo "== end-to-end tests"
(cd tests/e2e/browser && npm ci --no-audit --no-fund --loglevel=error)
export ZQ_BUNDLE="$PWD/build/bundle"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- /usr/bin/python3 -m pytest -q tests/e2e
