#!/usr/bin/env bash
# DNS queries per second that the daemon answers, as dnsperf in a Linux guest measures them: the
# guest's only link is a TAP device that tap-bridge joins to the daemon's frames socket, and
# dnsperf asks the gateway (10.211.0.1:53). Three rows, all in this one run:
#   - distinct names: every query a name the daemon has not seen (the pool fills and then cycles,
#     displacing the oldest names), so each answer adds to the name tables;
#   - one name: the same name over and over, so each answer is one lookup;
#   - reference: the same dnsperf against dns-reference-server, a plain kernel UDP socket on the
#     loopback of a namespace of its own, answering in the same form with one fixed address;
#     on a machine like ours it runs at what one dnsperf thread can send, so it marks the ceiling.
# Ratios: distinct names over one name (the cost of the name tables), and one name over the
# reference (the cost of the TAP, the bridge, the frames socket and the user-space stack).
#
# Run by hand as root, not by CI:  bench/dns_qps.sh [BUILD_DIR] [SECONDS] [NAMES]
# (defaults build/release, 10 seconds per run, 200,000 distinct names; above 65,534 names every
# query stays new even when dnsperf goes round the file again). Everything runs inside
# namespaces this script makes and removes; nothing leaves them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

build=${1:-build/release}
seconds=${2:-10}
names=${3:-200000}
outstanding=48   # below the daemon's 64 waiting datagrams, so a burst is never dropped there
need_built "$build" bin/tarnel-net bin/tap-bridge tests/guest/dns-reference-server
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
ensure_packages iproute2 dnsperf

tag=$$
guest_ns=tarnel-dnsbench-guest-$tag
ref_ns=tarnel-dnsbench-ref-$tag
work=$(mktemp -d /tmp/tarnel-dnsbench-XXXXXX)
pids=()
fds=()

cleanup() {
  local fd pid
  # The daemon and the reference server end at their stdin's end of file, the bridge on SIGTERM.
  for fd in "${fds[@]}"; do eval "exec $fd>&-"; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "$guest_ns" "$ref_ns"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

new_ns() {  # new_ns NAME
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

# start_held LOG PROGRAM ARGS...: runs it in the background with stdin on a pipe held open here.
start_held() {
  local log=$1; shift
  local fifo=$work/fifo-${#pids[@]}
  mkfifo "$fifo"
  "$@" <"$fifo" >"$log" 2>&1 &
  pids+=($!)
  local fd
  exec {fd}>"$fifo"
  fds+=("$fd")
}

wait_for() {  # wait_for WHAT TEST...: polls the test for at most 10 s
  local what=$1; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  echo "$what did not happen" >&2; exit 1
}

# The guest: tap0 at 10.211.0.2/24, the daemon behind it.
new_ns "$guest_ns"
ip -n "$guest_ns" tuntap add dev tap0 mode tap
ip -n "$guest_ns" link set tap0 mtu 1500
ip -n "$guest_ns" addr add 10.211.0.2/24 dev tap0
ip -n "$guest_ns" link set tap0 up
ip -n "$guest_ns" route add default via 10.211.0.1
start_held "$work/daemon.log" "$build/bin/tarnel-net" --frames "$work/frames" --streams "$work/streams"
wait_for "the daemon's frames socket" test -S "$work/frames"
ip netns exec "$guest_ns" "$build/bin/tap-bridge" --tap tap0 --frames "$work/frames" \
  >"$work/bridge.log" 2>&1 &
pids+=($!)
wait_for "the daemon's accepting tap-bridge" test ! -e "$work/frames"

# The reference: its own namespace, the server on that namespace's loopback.
new_ns "$ref_ns"
start_held "$work/reference.log" ip netns exec "$ref_ns" "$build/tests/guest/dns-reference-server" \
  --listen 127.0.0.1 53
wait_for "the reference server's start" grep -q '^ready' "$work/reference.log"

seq -f 'name%g.bench.example A' 1 "$names" >"$work/distinct.txt"
echo 'one.bench.example A' >"$work/one.txt"

# perf NS SERVER FILE: prints "QPS LOST%" of one dnsperf run.
perf() {
  local out=$work/dnsperf-$RANDOM.txt
  timeout $((seconds + 30)) ip netns exec "$1" dnsperf -s "$2" -d "$3" -l "$seconds" \
    -q "$outstanding" -t 2 >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  local qps lost
  qps=$(awk '/Queries per second:/ { printf "%.0f", $4 }' "$out")
  lost=$(awk '/Queries lost:/ { gsub(/[()]/, "", $4); print $4 }' "$out")
  [ -n "$qps" ] || { cat "$out" >&2; exit 1; }
  echo "$qps $lost"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "dnsperf, $seconds s per run, $outstanding queries outstanding, $names distinct names"
read -r distinct distinct_lost < <(perf "$guest_ns" 10.211.0.1 "$work/distinct.txt")
read -r one one_lost < <(perf "$guest_ns" 10.211.0.1 "$work/one.txt")
read -r reference reference_lost < <(perf "$ref_ns" 127.0.0.1 "$work/one.txt")
printf '%-34s %10s %8s\n' run "queries/s" lost
printf '%-34s %10s %8s\n' "daemon, distinct names" "$distinct" "$distinct_lost"
printf '%-34s %10s %8s\n' "daemon, one name" "$one" "$one_lost"
printf '%-34s %10s %8s\n' "reference (kernel UDP, loopback)" "$reference" "$reference_lost"
printf '%-34s %10s\n' "distinct names / one name" "$(ratio "$distinct" "$one")"
printf '%-34s %10s\n' "daemon one name / reference" "$(ratio "$one" "$reference")"
