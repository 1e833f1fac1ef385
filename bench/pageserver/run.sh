#!/usr/bin/env bash
# Compares the page server with Ruby's and PHP's built-in servers on the same files, with wrk.
#
#   make -C BUILD pageserver_bench_server && bench/pageserver/run.sh BUILD
#
# Environment: DURATION (wrk seconds per run, default 5), PORT_BASE (three loopback ports from
# here, default 18471). Everything listens on 127.0.0.1 only; all servers are stopped on exit.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
ours_bin="$build/pageserver_bench_server"
if [[ ! -x "$ours_bin" ]]; then
  echo "missing $ours_bin: run 'make -C $build pageserver_bench_server' first" >&2
  exit 2
fi
for tool in /usr/bin/wrk /usr/bin/ruby /usr/bin/php; do
  [[ -x "$tool" ]] || { echo "missing $tool" >&2; exit 2; }
done

duration=${DURATION:-5}
port_base=${PORT_BASE:-18471}
ours_port=$port_base
ruby_port=$((port_base + 1))
php_port=$((port_base + 2))

work=$(mktemp -d /tmp/pageserver-bench.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The files: a 2 KB HTML page and a 1 MB script.
site="$work/site"
mkdir -p "$site"
{
  printf '<!doctype html>\n<html><head><meta charset="utf-8"><title>bench</title></head><body>\n'
  for i in $(seq 1 60); do printf '<p>The quick brown fox jumps over the lazy dog, line %d.</p>\n' "$i"; done
} >"$site/page.html"
truncate -s 2032 "$site/page.html"
printf '\n</body></html>\n' >>"$site/page.html"
head -c 800000 /dev/urandom | base64 -w 100 >"$site/app.js"
truncate -s 1048576 "$site/app.js"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$ours_port" "$ruby_port" "$php_port"; do
  port_free "$port" || { echo "port $port is in use; set PORT_BASE" >&2; exit 1; }
done

"$ours_bin" "$ours_port" "$site" >"$work/ours.log" 2>&1 &
pids+=($!)
/usr/bin/ruby -run -e httpd "$site" -p "$ruby_port" --bind-address=127.0.0.1 >"$work/ruby.log" 2>&1 &
pids+=($!)
/usr/bin/php -S "127.0.0.1:$php_port" -t "$site" >"$work/php.log" 2>&1 &
pids+=($!)

wait_ready() {  # name port
  local i
  for i in $(seq 1 100); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$2/page.html" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$1 did not answer on port $2; its log:" >&2
  cat "$work/$1.log" >&2
  exit 1
}
wait_ready ours "$ours_port"
wait_ready ruby "$ruby_port"
wait_ready php "$php_port"

# Every server must hand out the same bytes before its speed means anything.
for port in "$ours_port" "$ruby_port" "$php_port"; do
  for file in page.html app.js; do
    curl -fsS "http://127.0.0.1:$port/$file" | cmp -s - "$site/$file" ||
      { echo "port $port serves a different $file" >&2; exit 1; }
  done
done

to_ms() {  # wrk latency ("512.00us", "1.20ms", "2.01s") in milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.2f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.2f", v * 60000 }
    else { sub(/s$/, "", v); printf "%.2f", v * 1000 } }'
}

declare -A rps p99 errors
measure() {  # name port file connections
  local threads=$(( $4 < 2 ? 1 : 2 ))
  local out
  out=$(/usr/bin/wrk -t"$threads" -c"$4" -d"${duration}s" --latency "http://127.0.0.1:$2/$3")
  local key="$1 $3 $4"
  rps[$key]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p99[$key]=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  local bad socket
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  socket=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  errors[$key]=$(( ${bad:-0} + ${socket:-0} ))
}

files=(page.html app.js)
connections=(1 16)
for file in "${files[@]}"; do
  for c in "${connections[@]}"; do
    for server in ours ruby php; do
      case $server in ours) port=$ours_port ;; ruby) port=$ruby_port ;; php) port=$php_port ;; esac
      echo "wrk: $server /$file, $c connection(s), ${duration}s" >&2
      measure "$server" "$port" "$file" "$c"
    done
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "Page server vs Ruby (WEBrick) and PHP built-in server; wrk ${duration}s per cell; $(nproc) CPUs"
printf '%-10s %4s | %9s %9s %9s | %8s %8s %8s | %10s %9s | %s\n' \
  file conn "ours r/s" "ruby r/s" "php r/s" "ours p99" "ruby p99" "php p99" "ours/ruby" "ours/php" errors
printf '%s\n' "$(printf '%.0s-' {1..118})"
for file in "${files[@]}"; do
  for c in "${connections[@]}"; do
    o="ours $file $c"; r="ruby $file $c"; p="php $file $c"
    printf '%-10s %4s | %9s %9s %9s | %6sms %6sms %6sms | %10s %9s | %s/%s/%s\n' \
      "$file" "$c" "${rps[$o]}" "${rps[$r]}" "${rps[$p]}" "${p99[$o]}" "${p99[$r]}" "${p99[$p]}" \
      "$(ratio "${rps[$o]}" "${rps[$r]}")" "$(ratio "${rps[$o]}" "${rps[$p]}")" \
      "${errors[$o]}" "${errors[$r]}" "${errors[$p]}"
  done
done
echo "(ratios are requests/s; errors = non-2xx responses + socket errors, ours/ruby/php)"
