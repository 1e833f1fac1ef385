#!/usr/bin/env bash
# shell.run from the page through the real web view, against spawning the shell directly from
# C++ (the floor), in one run; and 32 concurrent 1-second sleeps.
#   bench/shell/run.sh [build-folder] [N]
# Needs xvfb-run and dbus-run-session. Nothing leaves this machine (the page is served on loopback).
# Run it while no other copy of the application runs: a launch ends copies from other bundles.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
n="${2:-1000}"
work="$(mktemp -d /tmp/zqshellbench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
if ! cmake --build "$build" -j4 --target zqapp shell_bench >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
mkdir -p "$work/home" "$work/config" "$work/data/ZoqenAI" "$work/cache" "$work/run"
chmod 700 "$work/run"

echo "== C++: the runner without the web view, and the floor (spawn + wait), $n runs each =="
"$build/shell_bench" "$n"

echo "== the whole application: page-timed round trips through the real web view =="
bundle="$work/App.bundle"
mkdir -p "$bundle/bin"
cp "$build/bundle/bin/"* "$bundle/bin/"
cp "$build/bundle/Info.json" "$bundle/"
cp -r "$here/page" "$bundle/Resources"
if [ "$n" != 1000 ]; then  # the page reads N from its query; the entry page has none, so patch it
  sed -i "s/|| 1000;/|| $n;/" "$bundle/Resources/brambix.html"
fi
result="$work/data/ZoqenAI/shell_bench.json"
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  "$1"/bin/* & app=$!
  for _ in $(seq 1 1500); do [ -s "$2" ] && break; sleep 0.2; done
  kill "$app"; wait "$app" || true' _ "$bundle" "$result" >/dev/null 2>&1
python3 - "$result" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
for key, label in (("shellTrue", "page shell.run(true) round trip"), ("appearance", "page ui.appearance round trip")):
    v = r[key]
    print(f"{label:<44} p50 {v['p50']:7.3f} ms  p99 {v['p99']:7.3f} ms  mean {v['mean']:7.3f} ms  "
          f"max {v['max']:7.3f} ms  (n={v['n']}, errors {v['errors']})")
s = r["sleeps"]
print("(page times come from performance.now(), which WebKit rounds to whole milliseconds here)")
print(f"page: {s['count']} concurrent `sleep 1` runs: all replies after {s['seconds']:.3f} s ({s['ok']} exit 0)")
PY
