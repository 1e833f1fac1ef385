#!/usr/bin/env bash
# Bridge round trips in the real web view against evaluate_javascript's own floor, in one run.
#   bench/bridge/run.sh [build-folder] [N]
# Needs xvfb-run and dbus-run-session. Everything stays on this machine (file:// and loopback).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
n="${2:-10000}"
cmake --build "$build" -j4 --target zqapp bridge_roundtrip_bench bridge_evaluate_floor >/dev/null

work="$(mktemp -d /tmp/zqbridgebench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data/ZoqenAI" "$work/cache" "$work/run"
chmod 700 "$work/run"
head -c 1024 /dev/zero | tr '\0' 'a' > "$work/data/ZoqenAI/bench_1k.txt"
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1

echo "== host-timed, $n sequential calls each (production web view, shim, relay and bridge) =="
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
  "$build/bridge_roundtrip_bench" "$here/page/brambix.html" "$n" 2>/dev/null
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
  "$build/bridge_evaluate_floor" "$here/page/brambix.html" "$n" 2>/dev/null

echo "== the whole application serving the same page over loopback (page-timed totals) =="
bundle="$work/App.bundle"
mkdir -p "$bundle/bin"
cp "$build/bundle/bin/"* "$bundle/bin/"
cp "$build/bundle/Info.json" "$bundle/"
cp -r "$here/page" "$bundle/Resources"
rm -f "$work/data/ZoqenAI/bridge_bench.json"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  "$1"/bin/* & app=$!
  for _ in $(seq 1 600); do [ -s "$2" ] && break; sleep 0.2; done
  kill "$app"; wait "$app" || true' _ "$bundle" "$work/data/ZoqenAI/bridge_bench.json" >/dev/null 2>&1
python3 - "$work/data/ZoqenAI/bridge_bench.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
for key in ("appearance", "readFile"):
    v = r[key]
    print(f"{key:<34} n={r['n']}  total {v['totalMs']:.0f} ms  mean {v['meanMs'] * 1000:.1f} us  errors {v['errors']}")
PY
