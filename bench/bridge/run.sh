#!/usr/bin/env bash
# Bridge round trips in the real web view against evaluate_javascript's own floor, in alternated
# rounds (the order rotates each round); the table shows medians over the rounds of each run's
# p50 and p99, and the ratios to the floor.
#   bench/bridge/run.sh [build-folder] [N] [before-build-folder]
# N: sequential calls per run (default 3000). before-build-folder: another build whose
# bridge_roundtrip_bench is measured in the same rounds. Environment: ROUNDS (default 5), APP=1
# also runs the whole application on the same page once (page-timed totals; it takes the
# end-to-end lock, as it uses the page ports).
# Needs xvfb-run and dbus-run-session. Everything stays on this machine (file:// and loopback).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
n="${2:-3000}"
before="${3:-}"
rounds="${ROUNDS:-5}"
cmake --build "$build" -j4 --target zqapp bridge_roundtrip_bench bridge_evaluate_floor >/dev/null
[[ -z "$before" || -x "$before/bridge_roundtrip_bench" ]] || { echo "missing $before/bridge_roundtrip_bench" >&2; exit 2; }

work="$(mktemp -d /tmp/zqbridgebench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data/ZoqenAI" "$work/cache" "$work/run"
chmod 700 "$work/run"
head -c 1024 /dev/zero | tr '\0' 'a' > "$work/data/ZoqenAI/bench_1k.txt"
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_COMPOSITING_MODE=1

# Each side prints lines "<label> n=N  p50 X us  p99 Y us  mean Z us"; they are kept as
# "<side>|<label>|p50|p99" per round.
sides=(ours floor)
[[ -n "$before" ]] && sides=(ours before floor)
run_side() {  # side; a run that hangs is cut after five minutes and leaves no sample
  case $1 in
    ours) timeout 300 "$build/bridge_roundtrip_bench" "$here/page/brambix.html" "$n" ;;
    before) timeout 300 "$before/bridge_roundtrip_bench" "$here/page/brambix.html" "$n" ;;
    floor) timeout 300 "$build/bridge_evaluate_floor" "$here/page/brambix.html" "$n" ;;
  esac 2>/dev/null | awk -v side="$1" '/ p50 / {
    label = $0; sub(/ +n=.*/, "", label)
    for (i = 1; i <= NF; i++) { if ($i == "p50") p50 = $(i + 1); if ($i == "p99") p99 = $(i + 1) }
    print side "|" label "|" p50 "|" p99 }'
}
echo "== host-timed, $n sequential calls per run, $rounds alternated rounds (production web view, shim, relay and bridge) =="
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < ${#sides[@]}; i++)); do
    side=${sides[$(( (i + round) % ${#sides[@]} ))]}
    # The session's own services (the accessibility registry) also write to the output: only the
    # side's sample lines are kept.
    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c "$(declare -f run_side); $(declare -p build before here n); run_side $side" 2>/dev/null |
      grep "^$side|" >>"$work/samples" || echo "round $((round + 1)): no samples from $side" >&2
  done
  echo "round $((round + 1))/$rounds done" >&2
done
python3 - "$work/samples" <<'PY'
import statistics, sys
samples = {}
for line in open(sys.argv[1]):
    side, label, p50, p99 = line.strip().split("|")
    samples.setdefault((side, label), []).append((float(p50), float(p99)))
floor = [v for (side, _), v in samples.items() if side == "floor"][0]
f50 = statistics.median(p for p, _ in floor)
f99 = statistics.median(p for _, p in floor)
print(f"{'':7} {'':34} {'p50 us':>8} {'p99 us':>8}   {'p50/floor':>9} {'p99/floor':>9}   runs")
for (side, label), values in samples.items():
    p50 = statistics.median(p for p, _ in values)
    p99 = statistics.median(p for _, p in values)
    print(f"{side:7} {label:34} {p50:8.1f} {p99:8.1f}   {p50 / f50:9.2f} {p99 / f99:9.2f}   {len(values)}")
PY

[[ "${APP:-0}" == 1 ]] || exit 0
echo "== the whole application serving the same page over loopback (page-timed totals) =="
bundle="$work/App.bundle"
mkdir -p "$bundle/bin"
cp "$build/bundle/bin/"* "$bundle/bin/"
cp -r "$build/bundle/lib" "$bundle/"
cp "$build/bundle/Info.json" "$bundle/"
cp -r "$here/page" "$bundle/Resources"
rm -f "$work/data/ZoqenAI/bridge_bench.json"
flock /tmp/zq-e2e.lock xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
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
