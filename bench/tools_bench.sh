#!/usr/bin/env bash
# The namespace tools on their own, each against tools-load playing its other end, beside the
# same tool built from an older commit (the "before" figure):
#   tap-bridge: frames per second from the TAP (a UDP flood of the namespace's own), toward the
#               TAP (frames its kernel drops at once), and each way while the kernel answers ICMP
#               echo requests (the kernel's work then weighs most), in a namespace this script
#               makes;
#   stream-peer: short connections per second in "forward" mode (header, ack, 64-byte request,
#                8-byte answer from a TCP server on 127.0.0.1, close), each run in a namespace
#                of its own. Its connects to 127.0.0.1 weigh much: past some ten thousand
#                connections the kernel's search for a free port among those in TIME-WAIT takes
#                a large share of the peer's time.
#
# Run by hand as root, not by CI:  bench/tools_bench.sh [BUILD_DIR] [REV] [FRAMES] [CONNS]
# (defaults build/release, HEAD, 400000 frames, 40000 connections; four times the frames toward
# the TAP). BUILD_DIR must hold
# bin/tap-bridge, bin/stream-peer and bench/tools-load; the older tools are compiled from
# REV's tools/*.cpp against BUILD_DIR's support library.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

build=${1:-build/release}
rev=${2:-HEAD}
frames=${3:-400000}
conns=${4:-40000}
window=256
threads=8
need_built "$build" bin/tap-bridge bin/stream-peer bench/tools-load tools/libtarnel_tool_support.a
[ "$(id -u)" -eq 0 ] || { echo "needs root for a network namespace and a TAP" >&2; exit 1; }

ns=tarnel-tbench-$$
work=$(mktemp -d /tmp/tarnel-tbench-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns-peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The older tools, from REV's sources.
mkdir -p "$work/old"
for tool in tap_bridge stream_peer; do
  git show "$rev:tools/$tool.cpp" >"$work/old/$tool.cpp"
  g++ -std=c++20 -O2 -I. -Isrc "$work/old/$tool.cpp" "$build/tools/libtarnel_tool_support.a" \
    -pthread -o "$work/old/${tool//_/-}"
done

ip netns add "$ns"
ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev tap0 mode tap
ip -n "$ns" addr add 198.51.100.1/24 dev tap0
ip -n "$ns" link set tap0 up
ip -n "$ns" neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev tap0 nud permanent

wait_for_socket() {  # wait_for_socket PATH
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.02; done
  echo "no socket at $1" >&2; exit 1
}

# bridge_rate TAP_BRIDGE LOAD...: frames per second through one run of that tap-bridge under
# "tools-load LOAD".
bridge_rate() {
  local program=$1
  shift
  rm -f "$work/frames"
  timeout 90 ip netns exec "$ns" "$build/bench/tools-load" "$1" "$work/frames" "${@:2}" \
    >"$work/frames.out" &
  local load=$!
  wait_for_socket "$work/frames"
  ip netns exec "$ns" "$program" --tap tap0 --frames "$work/frames" >"$work/bridge.log" 2>&1 &
  local bridge=$!
  pids+=("$bridge")
  wait "$load" || { cat "$work/frames.out" "$work/bridge.log" >&2; exit 1; }
  wait "$bridge" || true   # it ends with the frames socket (reset when the flood was cut off)
  sed -n 's/.*: \([0-9]*\)\/s.*/\1/p' "$work/frames.out"
}

# peer_rate STREAM_PEER: short connections per second through that stream peer, in a namespace
# of its own made afresh: the peer closes its loopback connections first, and the ports they
# leave in TIME-WAIT would slow the connects of whichever run comes next.
peer_rate() {
  rm -f "$work/streams"
  ip netns del "$ns-peer" 2>/dev/null || true
  ip netns add "$ns-peer"
  ip -n "$ns-peer" link set lo up
  coproc load {
    timeout 90 ip netns exec "$ns-peer" "$build/bench/tools-load" streams "$work/streams" "$conns" \
      "$threads"
  }
  local port
  read -r _ port <&"${load[0]}"
  ip netns exec "$ns-peer" "$1" --listen "$work/streams" --log "$work/peer.log" --mode forward \
    "$port" 2>"$work/peer.err" &
  local peer=$!
  pids+=("$peer")
  wait_for_socket "$work/streams"
  echo go >&"${load[1]}"
  local line
  read -r line <&"${load[0]}"
  # shellcheck disable=SC2154  # load_PID comes from coproc
  wait "$load_PID" || { echo "$line" >&2; cat "$work/peer.err" >&2; exit 1; }
  kill "$peer"
  wait "$peer" 2>/dev/null || true
  echo "$line" | sed -n 's/.*: \([0-9]*\)\/s.*/\1/p'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

# compare LABEL LOAD...: one line of the older and the current tap-bridge under that load.
compare() {
  local label=$1 before after
  shift
  before=$(bridge_rate "$work/old/tap-bridge" "$@")
  after=$(bridge_rate "$build/bin/tap-bridge" "$@")
  echo "tap-bridge $label: $rev $before, now $after ($(ratio "$before" "$after")x)"
}
compare "frames/s from the TAP ($frames)" frames-out "$frames"
compare "frames/s toward the TAP ($((frames * 4)))" frames-in "$((frames * 4))"
compare "frames/s each way, echo ($frames requests, window $window)" frames "$frames" "$window"
before=$(peer_rate "$work/old/stream-peer")
after=$(peer_rate "$build/bin/stream-peer")
echo "stream-peer forward connections/s ($conns, $threads at a time): $rev $before, now $after ($(ratio "$before" "$after")x)"
