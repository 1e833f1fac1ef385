#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the fuzz target for a bounded time, and the
# end-to-end tests of the built bundle under Xvfb with a private D-Bus session.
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
  for name in $fuzzers; do
    fuzzer=build-fuzz/$name
    "$fuzzer" -max_total_time="${ZQ_FUZZ_SECONDS:-60}" -print_final_stats=0 >/dev/null 2>build-fuzz/"$(basename "$fuzzer")".log \
      || { tail -50 build-fuzz/"$(basename "$fuzzer")".log; exit 1; }
    echo "$(basename "$fuzzer"): no crash in ${ZQ_FUZZ_SECONDS:-60} s"
  done
fi

echo "== end-to-end tests"
(cd tests/e2e/browser && npm ci --no-audit --no-fund --loglevel=error)
export ZQ_BUNDLE="$PWD/build/bundle"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- /usr/bin/python3 -m pytest -q tests/e2e
