#!/usr/bin/env bash
# Spawn to main(): the application against the bare GTK + WebKitGTK program, up to the moment the
# C library calls main (every shared object loaded, relocated and initialised), alternated rounds,
# medians. A preloaded stop_at_main.c notes the time there and exits, so nothing of the program runs.
#
#   bench/launch/to_main.sh BUILD [BEFORE_BUNDLE]
#
# Environment: ROUNDS (default 41).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_FOLDER [BEFORE_BUNDLE]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
cmake --build "$build" -j4 --target zqapp launch_bare_webview >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/stop_at_main.so" "$here/stop_at_main.c"
python3 - "$work/stop_at_main.so" "${ROUNDS:-41}" "$build" "${2:-}" <<'PY'
import statistics, subprocess, sys, time
from pathlib import Path
preload, rounds, build, before = sys.argv[1], int(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
exe = "bin/Zoqen人工智能"
sides = {"host": build / "bundle" / exe, "bare": build / "launch_bare_webview"}
if before:
    sides["before"] = Path(before) / exe
env = {"LD_PRELOAD": preload, "PATH": "/usr/bin:/bin"}
samples = {side: [] for side in sides}
order = list(sides)
for _ in range(rounds):
    order = order[1:] + order[:1]
    for side in order:
        start = time.monotonic()
        out = subprocess.run([str(sides[side])], env=env, capture_output=True, text=True).stdout.split()
        if out:
            samples[side].append((float(out[0]) - start) * 1000)
bare = statistics.median(samples["bare"])
print(f"Spawn to main(), {rounds} alternated rounds, medians")
for side, values in samples.items():
    median = statistics.median(values)
    print(f"{side:7} median {median:6.1f} ms  min {min(values):6.1f}  max {max(values):6.1f}  "
          f"ratio to bare {median / bare:.2f}  runs {len(values)}")
PY
