#!/usr/bin/env bash
# Throughput of the whole daemon: a Linux guest on a TAP device, tap-bridge, the daemon, and the
# stream peer in "forward" mode to iperf3 on the loopback of a namespace of its own; beside the
# same iperf3 run between two namespaces over a veth pair, offloads off on every link, so all of
# them carry 1,500-byte packets. Prints single-connection MB/s (10^6 bytes per second) each way
# and short connections per second (64 bytes up, an 8-byte answer, through bench-peer), with
# the ratio of the two paths.
#
# Run by hand as root, not by CI:  bench/relay_throughput.sh [BUILD_DIR] [SECONDS] [CONNS]
# (defaults build-grelay, 10 s per iperf3 run, 2000 short connections). Everything runs inside
# namespaces this script makes and removes, or on their loopback; nothing leaves them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

build=${1:-build-grelay}
seconds=${2:-10}
conns=${3:-2000}
need_built "$build" bin/tarnel-net bin/tap-bridge bin/stream-peer tests/guest/relay-client tests/guest/bench-peer
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
ensure_packages iproute2 ethtool iperf3

tag=$$
guest_ns=tarnel-rbench-guest-$tag    # the guest: tap0 toward the daemon
far_ns=tarnel-rbench-far-$tag        # iperf3 and bench-peer: on loopback for the daemon's path,
client_ns=tarnel-rbench-client-$tag  # and over veth from here for the reference
work=$(mktemp -d /tmp/tarnel-rbench-XXXXXX)
pids=()
stdin_fd=

cleanup() {
  local pid
  [ -n "$stdin_fd" ] && eval "exec $stdin_fd>&-"   # the daemon and bench-peer end at end of file
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "$guest_ns" "$far_ns" "$client_ns"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

new_ns() {  # new_ns NAME
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

offloads_off() {  # offloads_off NS DEV
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1 || true
}

wait_for_socket() {  # wait_for_socket PATH
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.02; done
  echo "no socket at $1" >&2; exit 1
}

wait_for_port() {  # wait_for_port NS PORT
  for _ in $(seq 200); do
    ip netns exec "$1" ss -ltnH "sport = :$2" | grep -q . && return 0
    sleep 0.02
  done
  echo "nothing listens on port $2 in $1" >&2; exit 1
}

# The daemon and bench-peer read their stdin from a pipe this script holds open; they end at
# its end of file.
mkfifo "$work/stdin"
exec {stdin_fd}<>"$work/stdin"

# The far side: iperf3 and bench-peer, reachable on its loopback and on the veth pair.
new_ns "$far_ns"
new_ns "$client_ns"
ip link add veth-c netns "$client_ns" type veth peer name veth-s netns "$far_ns"
ip -n "$client_ns" addr add 10.213.0.2/24 dev veth-c
ip -n "$far_ns" addr add 10.213.0.1/24 dev veth-s
ip -n "$client_ns" link set veth-c up
ip -n "$far_ns" link set veth-s up
offloads_off "$client_ns" veth-c
offloads_off "$far_ns" veth-s
ip netns exec "$far_ns" iperf3 -s -p 5201 >"$work/iperf3.log" 2>&1 </dev/null &
pids+=($!)
ip netns exec "$far_ns" "$build/tests/guest/bench-peer" <"$work/stdin" >"$work/bench-peer.log" 2>&1 &
pids+=($!)
wait_for_port "$far_ns" 5201
wait_for_port "$far_ns" 5001

# The guest and the daemon.
new_ns "$guest_ns"
ip -n "$guest_ns" tuntap add dev tap0 mode tap
ip -n "$guest_ns" link set tap0 mtu 1500
ip -n "$guest_ns" addr add 10.211.0.2/24 dev tap0
ip -n "$guest_ns" link set tap0 up
ip -n "$guest_ns" route add default via 10.211.0.1
offloads_off "$guest_ns" tap0
"$build/bin/tarnel-net" --frames "$work/frames" --streams "$work/streams" <"$work/stdin" >"$work/daemon.log" 2>&1 &
pids+=($!)
wait_for_socket "$work/frames"
ip netns exec "$guest_ns" "$build/bin/tap-bridge" --tap tap0 --frames "$work/frames" >"$work/bridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -e "$work/frames" ] || break; sleep 0.02; done

# start_peer PORT: the stream peer forwarding every stream to 127.0.0.1:PORT of the far side.
peer_pid=
start_peer() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true; fi
  ip netns exec "$far_ns" "$build/bin/stream-peer" --listen "$work/streams" --log "$work/peer.log" \
    --mode forward "$1" >"$work/peer-output.log" 2>&1 &
  peer_pid=$!
  pids+=($peer_pid)
  wait_for_socket "$work/streams"
}

# iperf3_rate NS ADDR [-R]: MB/s of one single-connection run, from iperf3's receiver side.
iperf3_rate() {
  local ns=$1 addr=$2; shift 2
  timeout $((seconds + 60)) ip netns exec "$ns" iperf3 -c "$addr" -p 5201 -t "$seconds" -J "$@" >"$work/run.json" ||
    { echo "iperf3 failed:" >&2; cat "$work/run.json" >&2; exit 1; }
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 8e6))' "$work/run.json"
}

# cps NS ADDR: short connections per second to bench-peer's port 5001.
cps() {
  local line
  line=$(timeout 300 ip netns exec "$1" "$build/tests/guest/relay-client" --deadline 280 connections "$2" 5001 "$conns")
  case $line in ok*) ;; *) echo "short connections failed: $line" >&2; exit 1 ;; esac
  awk -v n="$conns" -v s="${line##*seconds=}" 'BEGIN { printf "%.0f", n / s }'
}

row() {  # row NAME DAEMON VETH
  printf '%-26s %14s %14s %8s\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')"
}

echo "one connection, ${seconds} s per iperf3 run, MTU 1500, offloads off; $conns short connections"
printf '%-26s %14s %14s %8s\n' "" "daemon path" "veth" ratio
start_peer 5201
row "guest to peer MB/s" "$(iperf3_rate "$guest_ns" 198.51.100.1)" "$(iperf3_rate "$client_ns" 10.213.0.1)"
row "peer to guest MB/s" "$(iperf3_rate "$guest_ns" 198.51.100.1 -R)" "$(iperf3_rate "$client_ns" 10.213.0.1 -R)"
start_peer 5001
row "short connections per s" "$(cps "$guest_ns" 198.51.100.1)" "$(cps "$client_ns" 10.213.0.1)"
