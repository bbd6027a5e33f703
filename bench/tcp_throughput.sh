#!/usr/bin/env bash
# Bulk TCP throughput between a Linux guest and our stack over a TAP device (the stack server),
# in each direction, beside the same transfer between two Linux namespaces over a veth pair in
# the same run. Segmentation and receive offloads are off on every link, so all of them carry
# 1,500-byte packets. Prints MB/s (10^6 bytes per second) and the ratio of the two. A last pair
# of rows gives our stack on a link that drops 1% of the frames each way (at most 16 MiB, one
# run; the veth pair has no such link here, since that needs netem).
#
# Run by hand as root, not by CI:  bench/tcp_throughput.sh [BUILD_DIR] [MIB] [RUNS]
# (defaults build/release, 256 MiB per transfer, best of 3 runs). Everything runs inside
# namespaces this script makes and removes; nothing leaves them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

build=${1:-build/release}
mib=${2:-256}
runs=${3:-3}
bytes=$((mib * 1024 * 1024))
helpers=$build/tests/guest
for program in stack-server guest-tcp bench-peer; do
  [ -x "$helpers/$program" ] || { echo "missing $helpers/$program: build $build first" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
ensure_packages iproute2 ethtool

tag=$$
guest_ns=tarnel-bench-guest-$tag
lossy_ns=tarnel-bench-lossy-$tag
client_ns=tarnel-bench-client-$tag
server_ns=tarnel-bench-server-$tag
work=$(mktemp -d /tmp/tarnel-bench-XXXXXX)
pids=()
fds=()

cleanup() {
  local fd pid
  for fd in "${fds[@]}"; do eval "exec $fd>&-"; done   # the servers end at stdin's end of file
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "$guest_ns" "$lossy_ns" "$client_ns" "$server_ns"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

offloads_off() {  # offloads_off NS DEV
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1 || true
}

new_ns() {  # new_ns NAME
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

# start_server NS LOG PROGRAM ARGS...: runs it with stdin on a pipe this script holds open.
start_server() {
  local ns=$1 log=$2; shift 2
  local fifo=$work/fifo-${#pids[@]}
  mkfifo "$fifo"
  ip netns exec "$ns" "$@" <"$fifo" >"$log" 2>&1 &
  pids+=($!)
  local fd
  exec {fd}>"$fifo"
  fds+=("$fd")
  for _ in $(seq 200); do grep -q '^ready' "$log" && return 0; sleep 0.02; done
  echo "server did not start: $*" >&2; cat "$log" >&2; exit 1
}

# measure NS ADDR MODE PORT [BYTES RUNS]: best MB/s of the runs
measure() {
  local ns=$1 addr=$2 mode=$3 port=$4 size=${5:-$bytes} count=${6:-$runs} best=0 line seconds rate
  for _ in $(seq "$count"); do
    line=$(timeout 300 ip netns exec "$ns" "$helpers/guest-tcp" --deadline 280 "$mode" "$addr" "$port" "$size")
    case $line in ok*) ;; *) echo "transfer failed: $line" >&2; exit 1 ;; esac
    seconds=${line##*seconds=}
    rate=$(awk -v b="$size" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1e6 / s }')
    best=$(awk -v a="$best" -v b="$rate" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}

# make_guest NS STACK-SERVER-ARGS...: the guest kernel on tap0, the stack server on its other end.
make_guest() {
  local ns=$1; shift
  new_ns "$ns"
  ip -n "$ns" tuntap add dev tap0 mode tap
  ip -n "$ns" link set tap0 mtu 1500
  ip -n "$ns" addr add 10.211.0.2/24 dev tap0
  ip -n "$ns" link set tap0 up
  ip -n "$ns" route add default via 10.211.0.1
  offloads_off "$ns" tap0
  start_server "$ns" "$work/stack-server-$ns.log" "$helpers/stack-server" --tap tap0 "$@"
}

make_guest "$guest_ns"
make_guest "$lossy_ns" --drop 1 --seed 1

# The reference: two kernels over a veth pair.
new_ns "$client_ns"
new_ns "$server_ns"
ip link add veth-c netns "$client_ns" type veth peer name veth-s netns "$server_ns"
ip -n "$client_ns" addr add 10.213.0.2/24 dev veth-c
ip -n "$server_ns" addr add 10.213.0.1/24 dev veth-s
ip -n "$client_ns" link set veth-c up
ip -n "$server_ns" link set veth-s up
offloads_off "$client_ns" veth-c
offloads_off "$server_ns" veth-s
start_server "$server_ns" "$work/bench-peer.log" "$helpers/bench-peer"

echo "bulk TCP, $mib MiB per transfer, best of $runs, MTU 1500, offloads off"
printf '%-22s %14s %14s %8s\n' direction "TAP+stack MB/s" "veth MB/s" ratio
for case in "guest to stack:upload:5001" "stack to guest:download:5002"; do
  IFS=: read -r name mode port <<<"$case"
  stack=$(measure "$guest_ns" 10.211.0.1 "$mode" "$port")
  veth=$(measure "$client_ns" 10.213.0.1 "$mode" "$port")
  ratio=$(awk -v a="$stack" -v b="$veth" 'BEGIN { printf "%.2f", a / b }')
  printf '%-22s %14s %14s %8s\n' "$name" "$stack" "$veth" "$ratio"
done
lossy_bytes=$(( (mib < 16 ? mib : 16) * 1024 * 1024 ))
for case in "guest to stack, 1% loss:upload:5001" "stack to guest, 1% loss:download:5002"; do
  IFS=: read -r name mode port <<<"$case"
  stack=$(measure "$lossy_ns" 10.211.0.1 "$mode" "$port" "$lossy_bytes" 1)
  printf '%-22s %14s %14s %8s\n' "$name" "$stack" - -
done
