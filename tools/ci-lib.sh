# Sourced by tools/test.sh and tools/stress-tests.sh: the builds and test runs they share, so that
# the stress run builds and runs exactly what CI does. Expects to be sourced from the project root.

jobs=$(nproc)
on_display=(xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session --)
# Every build goes through ccache, so a second run on this machine recompiles only what changed: one
# cache folder whatever the caller's environment, large enough for all four build folders, and
# sloppiness that lets it cache sources built with a precompiled header.
export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_SLOPPINESS=pch_defines,time_macros
cached=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# run_ctest FOLDER [--on-display] CTEST-ARGUMENTS...: ctest in a build folder, then the skip check.
run_ctest() {
  local dir=$1 wrap=() status=0
  shift
  if [ "${1:-}" = --on-display ]; then wrap=("${on_display[@]}"); shift; fi
  local junit="$PWD/$dir/ctest-junit.xml"
  rm -f "$junit"
  (cd "$dir" && "${wrap[@]}" ctest --output-on-failure -j"$jobs" --timeout 300 --output-junit "$junit" "$@") \
    || status=$?
  tools/check-skips.py tools/allowed-skips.txt "$junit" || status=1
  return "$status"
}

# run_tsan_ctest CTEST-ARGUMENTS...: ctest over build-tsan; fails on a failing or skipped test and
# on any ThreadSanitizer report (each process writes its reports to build-tsan/tsan-logs).
run_tsan_ctest() {
  local logs="$PWD/build-tsan/tsan-logs" status=0 reports
  rm -rf "$logs" && mkdir -p "$logs"
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp log_path=$logs/report" \
    run_ctest build-tsan "$@" || status=$?
  reports=$(cat "$logs"/* 2>/dev/null | grep -c "WARNING: ThreadSanitizer" || true)
  if [ "$reports" -gt 0 ]; then cat "$logs"/*; fi
  echo "ThreadSanitizer reports: $reports"
  [ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
}

run_asan_ctest() {
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan "$@"
}

build_plain() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cached[@]}" >/dev/null
  cmake --build build -j"$jobs"
}

build_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_BUILD_APP=OFF "${cached[@]}" >/dev/null
  cmake --build build-asan -j"$jobs" --target unit_tests
}

build_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DZQ_TSAN=ON -DZQ_BUILD_APP=OFF "${cached[@]}" >/dev/null
  cmake --build build-tsan -j"$jobs" --target unit_tests tsan_injected_race
}

# The end-to-end tests' browser driver (npm ci in tests/e2e/browser), logged to build/npm-ci.log.
install_e2e_driver() {
  mkdir -p build
  (cd tests/e2e/browser && npm ci --no-audit --no-fund --loglevel=error) >build/npm-ci.log 2>&1
}

# run_e2e JUNIT-XML: the end-to-end tests of build/bundle under Xvfb, then the skip check.
run_e2e() {
  local status=0
  ZQ_BUNDLE="$PWD/build/bundle" "${on_display[@]}" /usr/bin/python3 -m pytest -q -rfEs --junitxml="$1" tests/e2e \
    || status=$?
  tools/check-skips.py tools/allowed-skips.txt "$1" || status=1
  return "$status"
}
