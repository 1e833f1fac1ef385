#!/usr/bin/env bash
# "app.openBrowserPanel" with a token address against a bare web view, in one run.
#   bench/browser/run.sh [build-folder] [rounds]
# Needs xvfb-run, dbus-run-session and node. Everything stays on loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-15}"
cmake --build "$build" -j4 --target browser_bench >/dev/null

work="$(mktemp -d /tmp/zqbrowserbench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/run"
chmod 700 "$work/run"
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$build/browser_bench" "$rounds" 2>/dev/null
