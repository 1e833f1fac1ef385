#!/usr/bin/env bash
# Installs what is needed, builds the bundle and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zqapp
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No graphical display (DISPLAY and WAYLAND_DISPLAY are unset): the application needs a desktop session." >&2
  echo "To try it on a virtual display: xvfb-run -a build/bundle/bin/Zoqen人工智能" >&2
  exit 1
fi
exec build/bundle/bin/Zoqen人工智能 "$@"
