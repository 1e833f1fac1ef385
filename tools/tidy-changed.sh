#!/usr/bin/env bash
# tidy-changed.sh BUILD-DIR: clang-tidy (.clang-tidy at the root) over the C++ sources changed since
# ${ZQ_TIDY_BASE:-HEAD~1}, reporting findings on the changed lines only; fails on any finding.
# A changed header is checked through the source of the same name. BUILD-DIR only needs a
# configured compile_commands.json (no build).
set -euo pipefail
cd "$(dirname "$0")/.."
db=$1
base=${ZQ_TIDY_BASE:-HEAD~1}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
# The changed lines of every changed file, as clang-tidy's line filter ([{"name", "lines"}]), and
# the sources in the compile database that cover them.
read -r filter sources < <(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | python3 -c '
import json, os, re, sys
db = {os.path.relpath(e["file"]) for e in json.load(open(sys.argv[1] + "/compile_commands.json"))}
lines, name = {}, None
for row in sys.stdin:
    if row.startswith("+++ "):
        name = row[6:].strip() if row.startswith("+++ b/") else None
    elif row.startswith("@@") and name:
        start, count = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))?", row).groups()
        count = 1 if count is None else int(count)
        if count: lines.setdefault(name, []).append([int(start), int(start) + count - 1])
sources = sorted({s for s in (n if n.endswith(".cpp") else n[:-2] + ".cpp" for n in lines) if s in db})
print(json.dumps([{"name": n, "lines": l} for n, l in lines.items()], separators=(",", ":")) or "[]",
      ",".join(sources) or "-")
' "$db")
if [ "$sources" = - ]; then echo "clang-tidy: no changed source since $base"; exit 0; fi
echo "clang-tidy: ${sources//,/ } (changed since $base)"
# clang-tidy counts the warnings it hid (outside the changed lines) on stderr: drop those lines.
status=0
tr , '\n' <<<"$sources" | xargs -P "$(nproc)" -I{} "$tidy" -p "$db" --quiet --line-filter="$filter" {} 2>&1 \
  | { grep -vE '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' || true; } || status=$?
[ "$status" -eq 0 ] || { echo "clang-tidy: findings on changed lines (see above)"; exit 1; }
echo "clang-tidy: no finding"
