#!/usr/bin/env bash
# Launch to host page loaded: the application against a bare GTK + WebKitGTK program loading the
# same page from the same kind of server (bare_webview.cpp), alternated rounds, medians.
#
#   bench/launch/run.sh BUILD [BEFORE_BUNDLE]
#
# BEFORE_BUNDLE: optionally another build's bundle folder, measured in the same rounds.
# Environment: ROUNDS (default 10), DELAY (seconds from launch to the measuring evaluation,
# default 3). The application uses the fixed /tmp self-test file and the page ports, so the runs
# hold the end-to-end lock (/tmp/zq-e2e.lock) like the end-to-end tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_FOLDER [BEFORE_BUNDLE]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
cmake --build "$build" -j4 --target zqapp launch_bare_webview >/dev/null
before=()
[[ $# -eq 2 ]] && before=(--before "$(cd "$2" && pwd)")
export NO_AT_BRIDGE=1
flock /tmp/zq-e2e.lock xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
  python3 "$here/launch_bench.py" --bundle "$build/bundle" --bare "$build/launch_bare_webview" \
  --rounds "${ROUNDS:-10}" --delay "${DELAY:-3}" "${before[@]}"
