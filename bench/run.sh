#!/usr/bin/env bash
# Benchmark of skeinlet as an HTTP CONNECT proxy and as a SOCKS5 server on loopback, next to no proxy at all and to
# the Debian peers (tinyproxy and squid over HTTP CONNECT, dante and microsocks over SOCKS5),
# and of a pair of skeinlets speaking shadowsocks next to shadowsocks-libev's pair.
# Builds a Release tree in build-bench/, starts the origin, then each proxy in turn with a
# config file of its own on a loopback port, runs every workload through it and prints the
# table. Run by hand; it is not part of the tests. A full run takes about three minutes.
#
# `bench/run.sh forwarding` measures port forwarding instead: skeinlet's tcp and udp nodes next
# to haproxy (tcp mode, a thread per core, splice-auto) and socat, each forwarding one loopback
# port to the origin (bench/forwarding-report.py prints that table), and kept-alive HTTP requests
# through the tcp node and through the HTTP proxy node next to haproxy and direct.
#
# Kept-alive requests per second (both modes) are wrk's, with the system calls per request of
# the proxy that perf counts when it can; without wrk or perf, so is the row. In `forwarding`
# the contenders of that row run side by side and are measured in turns (keepalive_rounds).
#
# Environment: BENCH_SECONDS (length of each timed workload, default 5), BENCH_PORT_BASE
# (first of eight loopback ports, default 24100), BENCH_TUNNELS (idle tunnels, default 2000),
# BENCH_BASELINE (another skeinlet binary, e.g. one built from an earlier commit: measured in
# the same run as skeinlet-base and skeinlet-socks5-base, for before/after ratios; with
# `forwarding`, its tcp and udp nodes),
# BENCH_ONLY (names of the proxies to measure, e.g. "skeinlet tinyproxy microsocks"; no proxy
# is always measured, the chains, links and shadowsocks pairs only when named "chain", "link",
# "shadow"; BENCH_ONLY=remote measures remote forwarding alone).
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

# keepalive ROUTE_ARGS...: kept-alive HTTP requests (GET, a short answer) through the route with
# wrk, 64 connections on 4 threads; an HTTP proxy gets them in absolute form and relays the
# connection, a tcp:// forwarder gets them as the origin would. Then the same for two seconds
# with perf counting the proxy's system calls, for the calls per request. Prints nothing for a
# route wrk cannot take (SOCKS5).
keepalive() {
  local target= proxy=none pid=
  while (($# >= 2)); do
    case $1 in
      --target) target=$2 ;;
      --proxy) proxy=$2 ;;
      --proxy-pid) pid=$2 ;;
    esac
    shift 2
  done
  command -v wrk >/dev/null || return 0
  local url script=$work/absolute-form.lua
  case $proxy in
    none) url=http://$target/ ;;
    tcp://*) url=http://${proxy#tcp://}/ ;;
    http://*)
      url=$proxy/
      echo "wrk.path = \"http://$target/\"" >"$script"
      ;;
    *) return 0 ;;
  esac
  local args=(-t 4 -c 64 --timeout 5s "$url")
  [[ $proxy != http://* ]] || args+=(-s "$script")
  local out requests span errors
  out=$(timeout --foreground 60 wrk -d "${seconds}s" "${args[@]}" 2>&1 || true)
  # "123456 requests in 5.00s, 12.34MB read"; failures as "Socket errors: ..." and "Non-2xx".
  read -r requests span < <(awk '/ requests in / {sub(/s,$/, "", $4); print $1, $4}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10}
    /Non-2xx/ {n += $NF} END {print n + 0}' <<<"$out")
  [[ -n ${requests:-} ]] || return 0
  echo -n "requests=$requests seconds=$span errors=$errors"
  if [[ -n $pid && ${count_calls:-1} == 1 ]] &&
    perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
    local pids counted calls
    pids=$(ps -o pid= -s "$pid" | paste -sd, | tr -d ' ')
    out=$(timeout --foreground 30 perf stat -x, -e raw_syscalls:sys_enter -p "$pids" -- \
      wrk -d 2s "${args[@]}" 2>&1 || true)
    counted=$(awk '/ requests in / {print $1}' <<<"$out")
    calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' <<<"$out")
    [[ -z $counted || -z $calls || $calls == *[!0-9]* ]] ||
      echo -n " counted_requests=$counted proxy_syscalls=$calls"
  fi
  echo
}

# workload NAME ROUTE_ARGS...: one workload of the load generator, one line of figures.
workload() {
  local name=$1
  shift
  case $name in
    keepalive) keepalive "$@" ;;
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

# cpu_ticks PID...: the CPU time the processes of each PID's session have spent, in clock ticks
# (user and system, with their reaped children).
cpu_ticks() {
  local sid p t total=0
  for sid in "$@"; do
    for p in $(ps -o pid= -s "$sid"); do
      # After the command name, utime, stime, cutime and cstime are the 12th to 15th fields.
      t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}')
      total=$((total + ${t:-0}))
    done
  done
  echo "$total"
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
    # In a chain, a connection costs both nodes: the rate row carries their CPU time.
    if [[ $w == rate && -n ${chain_upstream_pid:-} ]]; then
      local before after figures
      before=$(cpu_ticks "$pid" "$chain_upstream_pid")
      figures=$(workload "$w" "${route[@]}")
      after=$(cpu_ticks "$pid" "$chain_upstream_pid")
      echo "$name $w $figures chain_cpu_seconds=$(awk -v t=$((after - before)) \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz}')" >>"$results"
    else
      echo "$name $w $(workload "$w" "${route[@]}")" >>"$results"
    fi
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
  # A group's name ("link", "skeinlet") also names its rows ("link-ws", "skeinlet-socks5").
  for name in $BENCH_ONLY; do [[ $name == "$1" || $1 == "$name"-* ]] && return 0; done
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

# udp_peer NAME PORT COMMAND...: request/reply exchanges with 1 and 64 senders through a UDP
# forwarder on PORT (COMMAND "none": the origin itself).
udp_peer() {
  local name=$1 port=$2
  shift 2
  [[ $1 == none ]] || wanted "$name" || return 0
  local pid=
  if [[ $1 != none ]]; then
    command -v "$1" >/dev/null || { echo "$name: $1 is not installed; left out" >&2; return 0; }
    setsid "$@" >"$work/$name-udp.out" 2>&1 &
    pid=$!
    started+=("$pid")
    for _ in $(seq 100); do
      [[ -n $(ss -Huln "sport = :$port") ]] && break
      sleep 0.1
    done
  fi
  local senders before figures cpu=
  for senders in 1 64; do
    echo "$name: udp, $senders senders" >&2
    [[ -z $pid ]] || before=$(cpu_ticks "$pid")
    figures=$(timeout --foreground 60 "$loadgen" udp --target "127.0.0.1:$port" \
      --senders "$senders" --seconds "$seconds" || true)
    # The forwarder's CPU time over the workload (with socat's forked children).
    [[ -z $pid ]] || cpu=" cpu_seconds=$(awk -v t=$(($(cpu_ticks "$pid") - before)) \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz}')"
    echo "$name udp$senders $figures$cpu" >>"$results"
  done
  stop_group "$pid"
}

# haproxy_config FILE PORT: haproxy forwarding PORT to the origin, at its best for us: a thread
# per core, and splice-auto (small messages by recv/send, large transfers by splice).
haproxy_config() {
  # haproxy wants about 2.5 descriptors per connection within the process's limit (20,000 here).
  cat >"$1" <<CONF
global
  nbthread $(nproc)
  maxconn 7000
defaults
  mode tcp
  option splice-auto
  timeout connect 5s
  timeout client 600s
  timeout server 600s
listen forward
  bind 127.0.0.1:$2
  server origin 127.0.0.1:$port_base
CONF
}

# keepalive_rounds: kept-alive requests through skeinlet's tcp node and HTTP proxy node (and the
# baseline's), haproxy and direct. All run at once on ports of their own and are measured in
# turn, three rounds, each contender's median round kept: on a busy machine the others' load
# then falls on every contender alike. The proxies' system calls are counted in the last round.
keepalive_rounds() {
  local contenders=() port=$((port_base + 4)) name kind binary
  local origin=127.0.0.1:$port_base
  command -v wrk >/dev/null || { echo "wrk is not installed; no kept-alive row" >&2; return 0; }
  # name, then the route: none (direct), or the proxy URL and the command that serves it.
  for name in skeinlet skeinlet-http skeinlet-base skeinlet-http-base; do
    binary=$skeinlet
    if [[ $name == *-base ]]; then
      [[ -n ${BENCH_BASELINE:-} ]] || continue
      binary=$BENCH_BASELINE
    fi
    kind=tcp
    [[ $name != *http* ]] || kind=http
    local node=$kind://127.0.0.1:$port
    [[ $kind == http ]] || node+=/$origin
    start "ka-$name" "$port" "$binary" -L "$node" || { stop_group "$started_pid"; continue; }
    contenders+=("$name $kind://127.0.0.1:$port $started_pid")
    port=$((port + 1))
  done
  if command -v haproxy >/dev/null; then
    haproxy_config "$work/haproxy-keepalive.cfg" "$port"
    if start ka-haproxy "$port" haproxy -db -f "$work/haproxy-keepalive.cfg"; then
      contenders+=("haproxy tcp://127.0.0.1:$port $started_pid")
    else
      stop_group "$started_pid"
    fi
  fi
  contenders=("direct none none" "${contenders[@]}")
  local round proxy pid route
  for round in 1 2 3; do
    for name in "${contenders[@]}"; do
      read -r name proxy pid <<<"$name"
      echo "$name: kept-alive requests, round $round" >&2
      route=(--target "$origin" --proxy "$proxy")
      [[ $pid == none ]] || route+=(--proxy-pid "$pid")
      count_calls=$((round == 3)) keepalive "${route[@]}" >>"$work/ka-$name.rounds"
    done
  done
  for name in "${contenders[@]}"; do
    read -r name proxy pid <<<"$name"
    stop_group "$pid"
    # The median by requests per second; the system calls come from the last round.
    local median calls
    median=$(awk '{split($1, r, "="); split($2, s, "="); if (s[2] > 0) print r[2] / s[2], $0}' \
      "$work/ka-$name.rounds" | sort -g | awk '{l[NR] = $0} END {print l[int((NR + 1) / 2)]}' |
      cut -d' ' -f2-4)
    calls=$(grep -o 'counted_requests=.*' "$work/ka-$name.rounds" | tail -n 1 || true)
    [[ -z $median ]] || echo "$name keepalive $median $calls" >>"$results"
  done
}

forwarding() {
  local tcp_port=$((port_base + 1)) udp_origin=$((port_base + 2)) udp_port=$((port_base + 3))
  haproxy_config "$work/haproxy.cfg" "$tcp_port"
  workloads=(idle stream1 stream8 rate)
  : >"$results"
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  start origin "$port_base" "$loadgen" origin --listen "127.0.0.1:$port_base" --threads 4
  measure direct none none
  local forward=tcp://127.0.0.1:$tcp_port
  run_peer skeinlet "$tcp_port" "$forward" \
    "$skeinlet" -L "tcp://127.0.0.1:$tcp_port/127.0.0.1:$port_base"
  if [[ -n ${BENCH_BASELINE:-} ]]; then
    run_peer skeinlet-base "$tcp_port" "$forward" \
      "$BENCH_BASELINE" -L "tcp://127.0.0.1:$tcp_port/127.0.0.1:$port_base"
  fi
  run_peer haproxy "$tcp_port" "$forward" haproxy -db -f "$work/haproxy.cfg"
  run_peer socat "$tcp_port" "$forward" \
    socat "TCP-LISTEN:$tcp_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$port_base"
  # The HTTP proxy node relays a kept-alive connection after its first request, as the tcp node
  # does from the start.
  keepalive_rounds

  setsid "$loadgen" udp-origin --listen "127.0.0.1:$udp_origin" --threads 4 \
    >"$work/udp-origin.out" 2>&1 &
  started+=("$!")
  udp_peer direct "$udp_origin" none
  udp_peer skeinlet "$udp_port" \
    "$skeinlet" -L "udp://127.0.0.1:$udp_port/127.0.0.1:$udp_origin"
  if [[ -n ${BENCH_BASELINE:-} ]]; then
    udp_peer skeinlet-base "$udp_port" \
      "$BENCH_BASELINE" -L "udp://127.0.0.1:$udp_port/127.0.0.1:$udp_origin"
  fi
  udp_peer socat "$udp_port" \
    socat "UDP-LISTEN:$udp_port,bind=127.0.0.1,reuseaddr,fork" "UDP:127.0.0.1:$udp_origin"

  cp "$results" "$build/bench-forwarding-figures.txt"
  echo "raw figures: $build/bench-forwarding-figures.txt" >&2
  echo "machine: $(nproc) CPUs; 1-minute load average $load_before before the run," \
    "$(cut -d' ' -f1 /proc/loadavg) after"
  python3 "$here/forwarding-report.py" "$results" "$tunnels" "$seconds"
}

if [[ ${1:-} == forwarding ]]; then
  forwarding
  exit 0
fi

write_configs
# BENCH_ONLY=remote runs the remote-forwarding rows alone.
only=${BENCH_ONLY:-}
workloads=(idle stream1 stream8 rate rate64 rate256 keepalive)
: >"$results"
# Other work on the machine takes cores from the workloads that need several (eight streams,
# connections per second); the load is printed with the table so a busy run can be told.
load_before=$(cut -d' ' -f1 /proc/loadavg)
start origin "$port_base" "$loadgen" origin --listen "127.0.0.1:$port_base" --threads 4

if [[ $only != remote ]]; then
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
# with dante and once with a second skeinlet as that upstream (which chooses TLS with a skeinlet
# front). BENCH_BASELINE_SKEINLET names another skeinlet binary (an earlier build) whose chain
# through itself is measured in the same run, as skeinlet-before.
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
chain_upstream_pid=
# chain NAME FRONT_SKEINLET UPSTREAM_COMMAND...: both fronts through one upstream.
chain() {
  local name=$1 front_skeinlet=$2
  shift 2
  command -v "$1" >/dev/null || return 0
  start "$name-upstream" "$upstream" "$@" || { stop_group "$started_pid"; return 0; }
  local upstream_pid=$started_pid results_saved=$results
  chain_upstream_pid=$upstream_pid
  results=$chain_results
  workloads=(stream1 stream8 rate)
  run_peer "skeinlet-via-$name" "$front" "http://127.0.0.1:$front" \
    "$front_skeinlet" -L "http://127.0.0.1:$front" -F "socks5://127.0.0.1:$upstream"
  run_peer "tinyproxy-via-$name" "$front" "http://127.0.0.1:$front" \
    tinyproxy -d -c "$work/tinyproxy-chain.conf"
  results=$results_saved
  chain_upstream_pid=
  stop_group "$upstream_pid"
}
if wanted chain; then
  chain dante "$skeinlet" danted -f "$work/danted.conf" -p "$work/danted-upstream.pid"
  chain skeinlet "$skeinlet" "$skeinlet" -L "socks5://127.0.0.1:$upstream"
  if [[ -n ${BENCH_BASELINE_SKEINLET:-} ]]; then
    chain skeinlet-before "$BENCH_BASELINE_SKEINLET" "$BENCH_BASELINE_SKEINLET" \
      -L "socks5://127.0.0.1:$upstream"
  fi
fi
fi

# The link between two skeinlets (client -> A -> B -> origin), A -> B over each transport. The
# idle figures are those of A, which holds the link's client side. With BENCH_BASELINE_SKEINLET,
# the baseline binary's links are measured in the same run too (link-before-*).
link_results=$work/link-figures.txt
: >"$link_results"
if wanted link; then
# link NAME SCHEME [BINARY]: B listens with SCHEME (HTTP inside), A reaches it as its one hop;
# both are BINARY (this tree's skeinlet unless given).
link() {
  local name=$1 scheme=$2 binary=${3:-$skeinlet}
  start "link-$name-upstream" "$upstream" "$binary" -L "$scheme://127.0.0.1:$upstream" ||
    { stop_group "$started_pid"; return 0; }
  local upstream_pid=$started_pid results_saved=$results
  results=$link_results
  workloads=(idle stream1 stream8 rate)
  run_peer "link-$name" "$front" "http://127.0.0.1:$front" \
    "$binary" -L "http://127.0.0.1:$front" -F "$scheme://127.0.0.1:$upstream"
  results=$results_saved
  stop_group "$upstream_pid"
}
link tcp http
link tls tls
link ws ws
link wss wss
if [[ -n ${BENCH_BASELINE_SKEINLET:-} ]]; then
  link before-tcp http "$BENCH_BASELINE_SKEINLET"
  link before-tls tls "$BENCH_BASELINE_SKEINLET"
  link before-ws ws "$BENCH_BASELINE_SKEINLET"
  link before-wss wss "$BENCH_BASELINE_SKEINLET"
fi
fi

# Shadowsocks: a pair of skeinlets (a SOCKS5 front with an ss hop into an ss node) next to
# ss-local into ss-server with the same method. Each pair runs under one shell, so the CPU
# figure is that of both its processes.
shadow_results=$work/shadow-figures.txt
: >"$shadow_results"
if wanted shadow; then
ss_port=$((port_base + 4))
ss_front=$((port_base + 7))
# skeinlet_pair NAME BINARY METHOD: both nodes of the pair are BINARY.
skeinlet_pair() {
  local name=$1 binary=$2 method=$3
  run_peer "$name" "$ss_front" "socks5://127.0.0.1:$ss_front" bash -c \
    "'$binary' -L 'ss://$method:bench@127.0.0.1:$ss_port' &
     '$binary' -L 'socks5://127.0.0.1:$ss_front' -F 'ss://$method:bench@127.0.0.1:$ss_port' &
     wait"
}
shadow_pair() {
  local method=$1
  local results_saved=$results
  results=$shadow_results
  workloads=(stream1 stream8 rate)
  skeinlet_pair "skeinlet-$method" "$skeinlet" "$method"
  if [[ -n ${BENCH_BASELINE_SKEINLET:-} ]]; then
    skeinlet_pair "skeinlet-before-$method" "$BENCH_BASELINE_SKEINLET" "$method"
  fi
  if command -v ss-server >/dev/null; then
    run_peer "libev-$method" "$ss_front" "socks5://127.0.0.1:$ss_front" bash -c \
      "ss-server -s 127.0.0.1 -p $ss_port -k bench -m $method &
       ss-local -s 127.0.0.1 -p $ss_port -b 127.0.0.1 -l $ss_front -k bench -m $method &
       wait"
  fi
  results=$results_saved
}
shadow_pair aes-256-cfb
shadow_pair chacha20
fi

# Remote forwarding: an rtcp node has a skeinlet SOCKS5 hop bind a port that leads back to
# the origin, next to a tcp forwarding node through the same hop (in a build without tcp
# nodes, a SOCKS5 node chained through the hop stands in for it).
remote_results=$work/remote-figures.txt
: >"$remote_results"
remote_hop=$((port_base + 4))
remote_bound=$((port_base + 8))
remote_local=$((port_base + 9))
# measure_port NAME PORT PROXY_URL PID: the workloads, the route's first hop at PORT.
measure_port() {
  local name=$1 port=$2 proxy=$3 pid=$4 w
  local route=(--target "127.0.0.1:$port" --proxy "$proxy" --proxy-pid "$pid")
  [[ $proxy == none ]] || route[1]="127.0.0.1:$port_base"
  for w in stream1 stream8 rate; do
    echo "$name: $w" >&2
    echo "$name $w $(workload "$w" "${route[@]}")" >>"$remote_results"
    alive "$name" "$pid" "$w" || return 0
  done
}
if wanted remote && start remote-hop "$remote_hop" "$skeinlet" -L "socks5://127.0.0.1:$remote_hop"; then
  hop_pid=$started_pid
  # The hop's BIND listens at the bound port once the node has asked for it.
  if start rtcp "$remote_bound" "$skeinlet" -L "rtcp://127.0.0.1:$remote_bound/127.0.0.1:$port_base" \
    -F "socks5://127.0.0.1:$remote_hop"; then
    measure_port rtcp "$remote_bound" none "$started_pid"
  fi
  stop_group "$started_pid"
  if start tcp-forward "$remote_local" "$skeinlet" \
    -L "tcp://127.0.0.1:$remote_local/127.0.0.1:$port_base" -F "socks5://127.0.0.1:$remote_hop"; then
    measure_port tcp-forward "$remote_local" none "$started_pid"
  else
    stop_group "$started_pid"
    start socks5-chained "$remote_local" "$skeinlet" -L "socks5://127.0.0.1:$remote_local" \
      -F "socks5://127.0.0.1:$remote_hop" &&
      measure_port socks5-chained "$remote_local" "socks5://127.0.0.1:$remote_local" "$started_pid"
  fi
  stop_group "$started_pid"
  stop_group "$hop_pid"
fi

cp "$remote_results" "$build/bench-remote-figures.txt"
if [[ $only == remote ]]; then
  python3 "$here/report.py" --remote "$remote_results" "$seconds"
  exit 0
fi
cp "$results" "$build/bench-figures.txt"
cp "$chain_results" "$build/bench-chain-figures.txt"
cp "$link_results" "$build/bench-link-figures.txt"
cp "$shadow_results" "$build/bench-shadow-figures.txt"
echo "raw figures: $build/bench-figures.txt" >&2
echo >&2
echo "machine: $(nproc) CPUs; 1-minute load average $load_before before the run," \
  "$(cut -d' ' -f1 /proc/loadavg) after"
python3 "$here/report.py" "$results" "$tunnels" "$seconds"
echo
python3 "$here/report.py" --chain "$chain_results" "$seconds"
echo
python3 "$here/report.py" --remote "$remote_results" "$seconds"
echo
python3 "$here/report.py" --link "$link_results" "$tunnels" "$seconds"
echo
python3 "$here/report.py" --shadow "$shadow_results" "$seconds"
