#!/usr/bin/env bash
# Benchmark of skeinlet as an HTTP CONNECT proxy and as a SOCKS5 server on loopback, next to no proxy at all and to
# the Debian peers (tinyproxy and squid over HTTP CONNECT, dante and microsocks over SOCKS5).
# Builds a Release tree in build-bench/, starts the origin, then each proxy in turn with a
# config file of its own on a loopback port, runs every workload through it and prints the
# table. Run by hand; it is not part of the tests. A full run takes about three minutes.
#
# Environment: BENCH_SECONDS (length of each timed workload, default 5), BENCH_PORT_BASE
# (first of eight loopback ports, default 24100), BENCH_TUNNELS (idle tunnels, default 2000),
# BENCH_BASELINE (another skeinlet binary, e.g. one built from an earlier commit: measured in
# the same run as skeinlet-base and skeinlet-socks5-base, for before/after ratios),
# BENCH_ONLY (names of the proxies to measure, e.g. "skeinlet tinyproxy microsocks"; no proxy
# is always measured, the chains only when named "chain").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
seconds=${BENCH_SECONDS:-5}
port_base=${BENCH_PORT_BASE:-24100}
tunnels=${BENCH_TUNNELS:-2000}

# Two thousand tunnels are four thousand descriptors in a proxy.
ulimit -n "$(ulimit -Hn)"

echo "building (Release) in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKEIN_BUILD_TESTS=OFF \
  -DSKEIN_BUILD_CLIENT=OFF -DSKEIN_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j4 skeinlet skein_loadgen >/dev/null
loadgen=$build/bench/skein_loadgen
skeinlet=$build/forwarder/skeinlet

work=$(mktemp -d /tmp/skein-bench.XXXXXX)
results=$work/results
started=()

# Every process is started in a session of its own, so stopping its process group also
# stops the workers it forked (dante).
stop_group() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_group "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { [[ -n $(ss -Htln "sport = :$1") ]]; }

wait_listening() {
  for _ in $(seq 100); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}

# start NAME PORT COMMAND...: sets started_pid once the port listens, or fails.
start() {
  local name=$1 port=$2
  shift 2
  started_pid=
  if listening "$port"; then
    echo "port $port is taken; set BENCH_PORT_BASE" >&2
    return 1
  fi
  setsid "$@" >"$work/$name.out" 2>&1 &
  started_pid=$!
  started+=("$started_pid")
  if ! wait_listening "$port"; then
    echo "$name did not listen on $port:" >&2
    tail -n 5 "$work/$name.out" >&2
    return 1
  fi
}

# In the foreground so that Ctrl-C reaches the load generator too; the trap then cleans up.
loadgen() { timeout --foreground 150 "$loadgen" "$@" || true; }

# workload NAME ROUTE_ARGS...: one workload of the load generator, one line of figures.
workload() {
  local name=$1
  shift
  case $name in
    idle) loadgen idle "$@" --tunnels "$tunnels" --threads 2 ;;
    stream1) loadgen stream "$@" --streams 1 --threads 1 --seconds "$seconds" ;;
    stream8) loadgen stream "$@" --streams 8 --threads 4 --seconds "$seconds" ;;
    # The row the earlier tables had; its readings of the proxy are kept for the rows below.
    rate) loadgen rate "${@:1:4}" --concurrency 32 --threads 4 --seconds "$seconds" ;;
    # Connection rate with the proxy's CPU time and how busy each of its threads was.
    rate64) loadgen rate "$@" --concurrency 64 --threads 4 --seconds "$seconds" ;;
    rate256) loadgen rate "$@" --concurrency 256 --threads 4 --seconds "$seconds" ;;
  esac
}

# measure NAME PROXY_URL PID: every workload through one route.
measure() {
  local name=$1 proxy=$2 pid=$3
  local route=(--target "127.0.0.1:$port_base" --proxy "$proxy")
  [[ $pid == none ]] || route+=(--proxy-pid "$pid")
  echo "$name: warming up" >&2
  # Some peers listen before their workers are ready (dante): give them a few tries.
  local try
  for try in 1 2 3 4 5 6; do
    "$loadgen" rate "${route[@]:0:4}" --seconds 0.3 --concurrency 4 --threads 1 >/dev/null && break
    if ((try == 6)); then
      echo "$name: no tunnel could be opened; left out" >&2
      return 0
    fi
    sleep 0.5
  done
  local w
  for w in "${workloads[@]}"; do
    echo "$name: $w" >&2
    echo "$name $w $(workload "$w" "${route[@]}")" >>"$results"
    alive "$name" "$pid" "$w" || return 0
  done
}

# A proxy that ends during a workload is said so, and its later figures are left out.
alive() {
  local name=$1 pid=$2 workload=$3
  [[ $pid == none ]] && return 0
  kill -0 "$pid" 2>/dev/null && [[ $(ps -o stat= -p "$pid") != Z* ]] && return 0
  echo "$name: the proxy process ended during $workload" >&2
  echo "$name ended during=$workload" >>"$results"
  return 1
}

# run_peer NAME PORT PROXY_URL COMMAND...: starts the proxy, measures it, stops it.
run_peer() {
  local name=$1 port=$2 proxy=$3
  shift 3
  wanted "$name" || return 0
  if ! command -v "$1" >/dev/null; then
    echo "$name: $1 is not installed; left out" >&2
    return 0
  fi
  if ! start "$name" "$port" "$@"; then
    echo "$name: did not start; left out" >&2
    stop_group "$started_pid"
    return 0
  fi
  local pid=$started_pid
  measure "$name" "$proxy" "$pid"
  stop_group "$pid"
}

# wanted NAME: whether BENCH_ONLY names the proxy (or is unset).
wanted() {
  # The chains' own proxies run when the chains do.
  [[ -z ${BENCH_ONLY:-} || $1 == *-via-* ]] && return 0
  local name
  for name in $BENCH_ONLY; do [[ $name == "$1" ]] && return 0; done
  return 1
}

write_configs() {
  local as_root=$(( EUID == 0 ))
  cat >"$work/tinyproxy.conf" <<CONF
Port $((port_base + 2))
Listen 127.0.0.1
Timeout 600
MaxClients 8192
LogLevel Critical
LogFile "$work/tinyproxy.log"
Allow 127.0.0.1
CONF
  # squid drops to its own user when started as root; its log directory must be its own.
  mkdir -p "$work/squid"
  if ((as_root)) && id proxy >/dev/null 2>&1; then chown proxy "$work/squid"; fi
  cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$((port_base + 3))
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
max_filedescriptors 16384
shutdown_lifetime 1 seconds
CONF
  # dante wants its user settings before its rules, and none at all when not run as root.
  {
    echo "logoutput: $work/danted.log"
    echo "internal: 127.0.0.1 port = $((port_base + 4))"
    echo "external: 127.0.0.1"
    echo "socksmethod: none"
    echo "clientmethod: none"
    if ((as_root)); then
      echo "user.privileged: root"
      echo "user.unprivileged: nobody"
    fi
    echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
    echo "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }"
  } >"$work/danted.conf"
}

write_configs
workloads=(idle stream1 stream8 rate rate64 rate256)
: >"$results"
# Other work on the machine takes cores from the workloads that need several (eight streams,
# connections per second); the load is printed with the table so a busy run can be told.
load_before=$(cut -d' ' -f1 /proc/loadavg)
start origin "$port_base" "$loadgen" origin --listen "127.0.0.1:$port_base" --threads 4

measure direct none none
skeinlet_command=("$skeinlet" -L "http://127.0.0.1:$((port_base + 1))")
run_peer skeinlet $((port_base + 1)) "http://127.0.0.1:$((port_base + 1))" \
  "${skeinlet_command[@]}"
run_peer skeinlet-socks5 $((port_base + 6)) "socks5://127.0.0.1:$((port_base + 6))" \
  "${skeinlet_command[@]:0:${#skeinlet_command[@]}-1}" "socks5://127.0.0.1:$((port_base + 6))"
if [[ -n ${BENCH_BASELINE:-} ]]; then
  run_peer skeinlet-base $((port_base + 1)) "http://127.0.0.1:$((port_base + 1))" \
    "$BENCH_BASELINE" -L "http://127.0.0.1:$((port_base + 1))"
  run_peer skeinlet-socks5-base $((port_base + 6)) "socks5://127.0.0.1:$((port_base + 6))" \
    "$BENCH_BASELINE" -L "socks5://127.0.0.1:$((port_base + 6))"
fi
run_peer tinyproxy $((port_base + 2)) "http://127.0.0.1:$((port_base + 2))" \
  tinyproxy -d -c "$work/tinyproxy.conf"
run_peer squid $((port_base + 3)) "http://127.0.0.1:$((port_base + 3))" \
  squid -N -f "$work/squid.conf"
run_peer dante $((port_base + 4)) "socks5://127.0.0.1:$((port_base + 4))" \
  danted -f "$work/danted.conf" -p "$work/danted.pid"
run_peer microsocks $((port_base + 5)) "socks5://127.0.0.1:$((port_base + 5))" \
  microsocks -i 127.0.0.1 -p $((port_base + 5))

# Chains: skeinlet and tinyproxy as HTTP proxies in front of the same SOCKS5 upstream, once
# with dante and once with a second skeinlet as that upstream.
chain_results=$work/chain-figures.txt
: >"$chain_results"
upstream=$((port_base + 4))
front=$((port_base + 7))
cat >"$work/tinyproxy-chain.conf" <<CONF
Port $front
Listen 127.0.0.1
Timeout 600
MaxClients 8192
LogLevel Critical
LogFile "$work/tinyproxy-chain.log"
Allow 127.0.0.1
Upstream socks5 127.0.0.1:$upstream
CONF
# chain NAME UPSTREAM_COMMAND...: both fronts through one upstream.
chain() {
  local name=$1
  shift
  command -v "$1" >/dev/null || return 0
  start "$name-upstream" "$upstream" "$@" || { stop_group "$started_pid"; return 0; }
  local upstream_pid=$started_pid results_saved=$results
  results=$chain_results
  workloads=(stream1 stream8 rate)
  run_peer "skeinlet-via-$name" "$front" "http://127.0.0.1:$front" \
    "$skeinlet" -L "http://127.0.0.1:$front" -F "socks5://127.0.0.1:$upstream"
  run_peer "tinyproxy-via-$name" "$front" "http://127.0.0.1:$front" \
    tinyproxy -d -c "$work/tinyproxy-chain.conf"
  results=$results_saved
  stop_group "$upstream_pid"
}
if wanted chain; then
  chain dante danted -f "$work/danted.conf" -p "$work/danted-upstream.pid"
  chain skeinlet "$skeinlet" -L "socks5://127.0.0.1:$upstream"
fi

cp "$results" "$build/bench-figures.txt"
cp "$chain_results" "$build/bench-chain-figures.txt"
echo "raw figures: $build/bench-figures.txt" >&2
echo >&2
echo "machine: $(nproc) CPUs; 1-minute load average $load_before before the run," \
  "$(cut -d' ' -f1 /proc/loadavg) after"
python3 "$here/report.py" "$results" "$tunnels" "$seconds"
echo
python3 "$here/report.py" --chain "$chain_results" "$seconds"
