#!/usr/bin/env bash
# Compares the page server with nginx (all cores and one worker, sendfile on, no access log) and
# with Ruby's and PHP's built-in servers on the same files, with wrk, a new connection per request.
# Rounds alternate the servers (the order rotates each round), so load from other work on the
# machine hits every side alike; the table shows medians over the rounds and ratios to the peers.
#
#   cmake --build BUILD --target pageserver_bench_server && bench/pageserver/run.sh BUILD [BEFORE]
#
# BEFORE: optionally another pageserver_bench_server binary (an older build), measured in the same
# rounds as "before". nginx is installed with apt-get when it is missing.
# Environment: ROUNDS (default 5), DURATION (wrk seconds per run, default 5), SERVERS (default
# "ours nginx-auto nginx-1 ruby php", plus "before" when given), PORT_BASE (loopback ports from
# here, default 18471). Everything listens on 127.0.0.1 only; all servers are stopped on exit.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_FOLDER [BEFORE_SERVER_BINARY]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
ours_bin="$build/pageserver_bench_server"
before_bin=${2:-}
if [[ ! -x "$ours_bin" ]]; then
  echo "missing $ours_bin: run 'cmake --build $build --target pageserver_bench_server' first" >&2
  exit 2
fi
[[ -z "$before_bin" || -x "$before_bin" ]] || { echo "missing $before_bin" >&2; exit 2; }
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "installing nginx (apt-get)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null; }
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

rounds=${ROUNDS:-5}
duration=${DURATION:-5}
port_base=${PORT_BASE:-18471}
default_servers="ours nginx-auto nginx-1 ruby php"
[[ -n "$before_bin" ]] && default_servers="ours before nginx-auto nginx-1 ruby php"
read -r -a servers <<<"${SERVERS:-$default_servers}"
for tool in /usr/bin/wrk /usr/bin/curl; do
  [[ -x "$tool" ]] || { echo "missing $tool" >&2; exit 2; }
done

work=$(mktemp -d /tmp/pageserver-bench.XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user when started by root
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
chmod -R a+rX "$site"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
declare -A port_of pid_of
next_port=$port_base
for server in "${servers[@]}"; do
  port_of[$server]=$next_port
  port_free "$next_port" || { echo "port $next_port is in use; set PORT_BASE" >&2; exit 1; }
  next_port=$((next_port + 1))
done

start_nginx() {  # name workers
  local state="$work/$1"
  mkdir -p "$state"
  sed -e "s|@WORKERS@|$2|" -e "s|@PORT@|${port_of[$1]}|" -e "s|@ROOT@|$site|" -e "s|@STATE@|$state|g" \
    "$here/nginx.conf.in" >"$state/nginx.conf"
  "$nginx_bin" -p "$state" -c "$state/nginx.conf" >"$work/$1.log" 2>&1 &
}
for server in "${servers[@]}"; do
  port=${port_of[$server]}
  case $server in
    ours) "$ours_bin" "$port" "$site" >"$work/$server.log" 2>&1 & ;;
    before) "$before_bin" "$port" "$site" >"$work/$server.log" 2>&1 & ;;
    nginx-auto) start_nginx "$server" auto ;;
    nginx-1) start_nginx "$server" 1 ;;
    ruby) /usr/bin/ruby -run -e httpd "$site" -p "$port" --bind-address=127.0.0.1 >"$work/$server.log" 2>&1 & ;;
    php) /usr/bin/php -S "127.0.0.1:$port" -t "$site" >"$work/$server.log" 2>&1 & ;;
    *) echo "unknown server $server" >&2; exit 2 ;;
  esac
  pids+=($!)
  pid_of[$server]=$!
done

wait_ready() {  # name
  local i
  for i in $(seq 1 100); do
    if curl -fsS -o /dev/null "http://127.0.0.1:${port_of[$1]}/page.html" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$1 did not answer on port ${port_of[$1]}; its log:" >&2
  cat "$work/$1.log" >&2
  exit 1
}
for server in "${servers[@]}"; do wait_ready "$server"; done

# Every server must hand out the same bytes before its speed means anything.
for server in "${servers[@]}"; do
  for file in page.html app.js; do
    curl -fsS "http://127.0.0.1:${port_of[$server]}/$file" | cmp -s - "$site/$file" ||
      { echo "$server serves a different $file" >&2; exit 1; }
  done
done

# The server's processes: the one started, and for nginx its workers as well.
processes_of() { echo "${pid_of[$1]}" $(pgrep -P "${pid_of[$1]}" || true); }
cpu_ticks() {  # user + system clock ticks of the processes (threads included)
  local pid total=0 t
  for pid in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
switches() {  # context switches of every thread of the processes
  local pid total=0 t
  for pid in "$@"; do
    t=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }')
    total=$((total + t))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

to_ms() {  # wrk latency ("512.00us", "1.20ms", "2.01s") in milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.2f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.2f", v * 60000 }
    else { sub(/s$/, "", v); printf "%.2f", v * 1000 } }'
}

# Samples per server and cell, one per round, space-separated.
declare -A rps p99 cpu_us cs errors
measure() {  # server file connections
  local server=$1 threads=$(( $3 < 4 ? $3 : 4 ))
  local procs ticks0 cs0 out requests ticks1 cs1
  read -r -a procs <<<"$(processes_of "$server")"
  ticks0=$(cpu_ticks "${procs[@]}")
  cs0=$(switches "${procs[@]}")
  out=$(/usr/bin/wrk -t"$threads" -c"$3" -d"${duration}s" --latency -H "Connection: close" \
    "http://127.0.0.1:${port_of[$server]}/$2")
  ticks1=$(cpu_ticks "${procs[@]}")
  cs1=$(switches "${procs[@]}")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  local key="$server $2 $3"
  rps[$key]+="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out") "
  p99[$key]+="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")") "
  cpu_us[$key]+="$(awk -v t=$((ticks1 - ticks0)) -v n="$requests" -v hz="$hz" \
    'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }') "
  cs[$key]+="$(awk -v s=$((cs1 - cs0)) -v n="$requests" 'BEGIN { printf "%.3f", (n > 0 ? s / n : 0) }') "
  local bad socket
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  socket=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  errors[$key]=$(( ${errors[$key]:-0} + ${bad:-0} + ${socket:-0} ))
}

median() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "-") printf "%.2f", a / b; else print "-" }'; }

cells=("page.html 16" "page.html 1" "app.js 16")
for ((round = 0; round < rounds; round++)); do
  for cell in "${cells[@]}"; do
    read -r file c <<<"$cell"
    for ((i = 0; i < ${#servers[@]}; i++)); do
      server=${servers[$(( (i + round) % ${#servers[@]} ))]}
      echo "round $((round + 1))/$rounds: $server /$file, $c connection(s), ${duration}s" >&2
      measure "$server" "$file" "$c"
    done
  done
done

echo
echo "Page server vs nginx, Ruby (WEBrick) and PHP; wrk, a new connection per request (Connection: close);"
echo "$rounds alternated rounds of ${duration}s, medians; $(nproc) CPUs; CPU and switches are the server's own"
printf '%-10s %4s %-10s | %9s %8s | %10s %9s %9s | %s\n' \
  file conn server "req/s" "p99" "CPU us/req" "cs/req" "req/CPU-s" errors
printf '%s\n' "$(printf '%.0s-' {1..92})"
declare -A med_rps med_cpu
for cell in "${cells[@]}"; do
  read -r file c <<<"$cell"
  for server in "${servers[@]}"; do
    key="$server $file $c"
    med_rps[$key]=$(median "${rps[$key]}")
    med_cpu[$key]=$(median "${cpu_us[$key]}")
    per_cpu=$(awk -v u="${med_cpu[$key]}" 'BEGIN { if (u > 0) printf "%.0f", 1e6 / u; else print "-" }')
    printf '%-10s %4s %-10s | %9s %6sms | %10s %9s %9s | %s\n' "$file" "$c" "$server" "${med_rps[$key]}" \
      "$(median "${p99[$key]}")" "${med_cpu[$key]}" "$(median "${cs[$key]}")" "$per_cpu" "${errors[$key]}"
  done
done
echo
echo "Ratios of ours (medians): req/s to nginx auto; CPU per request to nginx 1 worker (lower is better);"
echo "requests per CPU-second to nginx 1 worker"
for cell in "${cells[@]}"; do
  read -r file c <<<"$cell"
  o="ours $file $c"
  line="$(printf '%-10s %4s' "$file" "$c")"
  if [[ -n "${med_rps["nginx-auto $file $c"]:-}" ]]; then
    line+="  req/s ours/nginx-auto $(ratio "${med_rps[$o]}" "${med_rps["nginx-auto $file $c"]}")"
  fi
  if [[ -n "${med_cpu["nginx-1 $file $c"]:-}" ]]; then
    line+="  CPU/req ours/nginx-1 $(ratio "${med_cpu[$o]}" "${med_cpu["nginx-1 $file $c"]}")"
    line+="  req/CPU-s ours/nginx-1 $(ratio "${med_cpu["nginx-1 $file $c"]}" "${med_cpu[$o]}")"
  fi
  if [[ -n "${med_rps["before $file $c"]:-}" ]]; then
    line+="  req/s ours/before $(ratio "${med_rps[$o]}" "${med_rps["before $file $c"]}")"
    line+="  CPU/req ours/before $(ratio "${med_cpu[$o]}" "${med_cpu["before $file $c"]}")"
  fi
  echo "$line"
done
echo "(errors = non-2xx responses + socket errors over all rounds)"
