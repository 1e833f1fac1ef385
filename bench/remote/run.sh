#!/usr/bin/env bash
# Phone-server benchmark: change-to-phone latency with 1 and 32 streaming phones, and /api/state
# throughput with wrk, in one run of the real application (demo UI) under Xvfb.
#
#   make -C BUILD zqapp && bench/remote/run.sh [BUILD]
#
# Environment: SAMPLES (changes per latency row, default 60), DURATION (wrk seconds, default 8).
# Uses the phone ports 43128-43137, the page ports 8898-8907 and /tmp/zq_remote_*.json: do not run
# it beside the end-to-end tests. Only 127.0.0.1 is contacted.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/bundle/bin/Zoqen人工智能"
[[ -x "$app" ]] || { echo "missing $app: run 'make -C $build zqapp' first" >&2; exit 2; }
for tool in /usr/bin/wrk /usr/bin/xvfb-run /usr/bin/dbus-run-session; do
  [[ -x "$tool" ]] || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/zqphonebench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- /usr/bin/python3 "$here/phone_bench.py" "$app" 2> >(grep -v dbus-daemon >&2)
