#!/usr/bin/env bash
# A soak of the whole daemon: a Linux guest on a TAP device, tap-bridge dropping 1% of the frames
# each way, the daemon, and an echo stream peer, for MINUTES minutes of mixed traffic from
# fault-soak in the guest: DNS queries every 50 ms and 32 echo connections at a time of random
# sizes with random half-closes, every byte checked. Meanwhile the daemon's VmRSS is sampled
# every 2 s; it must be flat after the warm-up (the first fifth of the run). Its open descriptors
# (/proc/PID/fd) are counted before and after, and must come back to the same count once the
# last connection is gone, and the guest must hold no TCP connection at the end.
# Prints the byte count and the figures; exits non-zero on any mismatch.
#
#   bench/soak.sh [MINUTES]      (default 10; run as root)
# The build directory is $TARNEL_BUILD_DIR (default build-faults). Everything runs inside a
# namespace this script makes and removes, or on Unix sockets in a directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

minutes=${1:-10}
build=${TARNEL_BUILD_DIR:-build-faults}
seed=${TARNEL_SOAK_SEED:-$(date +%s)}
conns=32
sample_every=2
[[ "$minutes" =~ ^[0-9]+$ && "$minutes" -ge 1 ]] || { echo "usage: bench/soak.sh [MINUTES]" >&2; exit 2; }
need_built "$build" bin/tarnel-net bin/tap-bridge bin/stream-peer tests/guest/fault-soak
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }

ns=tarnel-soak-$$
work=$(mktemp -d /tmp/tarnel-soak-XXXXXX)
pids=()
stdin_fd=
failed=0

cleanup() {
  local pid
  [ -n "$stdin_fd" ] && eval "exec $stdin_fd>&-"   # the daemon ends at its stdin's end of file
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check CONDITION-TEXT OK(0/1)
  if [ "$2" -eq 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failed=1; fi
}

fd_count() { ls "/proc/$daemon_pid/fd" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$daemon_pid/status"; }

# The guest: no IPv6, its only link the TAP.
ip netns add "$ns"
ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev tap0 mode tap
ip -n "$ns" addr add 10.211.0.2/24 dev tap0
ip -n "$ns" link set tap0 up
ip -n "$ns" route add default via 10.211.0.1

mkfifo "$work/stdin"
exec {stdin_fd}<>"$work/stdin"
"$build/bin/stream-peer" --listen "$work/streams" --log "$work/peer.log" --mode echo \
  >"$work/peer-output.log" 2>&1 &
pids+=($!)
"$build/bin/tarnel-net" --frames "$work/frames" --streams "$work/streams" <"$work/stdin" \
  >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=($daemon_pid)
for _ in $(seq 200); do [ -S "$work/frames" ] && [ -S "$work/streams" ] && break; sleep 0.05; done
[ -S "$work/frames" ] || { echo "the daemon did not listen" >&2; exit 1; }
ip netns exec "$ns" "$build/bin/tap-bridge" --tap tap0 --frames "$work/frames" --drop 1 \
  --seed "$seed" >"$work/bridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -e "$work/frames" ] || break; sleep 0.05; done
[ ! -e "$work/frames" ] || { echo "the daemon did not accept tap-bridge" >&2; exit 1; }

fds_before=$(fd_count)
echo "soak: $minutes min, $conns connections at a time, 1% drop each way, seed $seed"

ip netns exec "$ns" "$build/tests/guest/fault-soak" $((minutes * 60)) "$conns" "$seed" \
  >"$work/soak.log" 2>&1 &
soak_pid=$!
samples=()
for _ in $(seq $((minutes * 60 / sample_every + 40))); do
  kill -0 "$soak_pid" 2>/dev/null || break
  samples+=("$(rss_kib)")
  sleep "$sample_every"
done
soak_status=0
wait "$soak_pid" || soak_status=$?
cat "$work/soak.log"
check "every byte and every DNS answer as expected (fault-soak status $soak_status)" "$soak_status"

# Resident memory after the warm-up: no sample may pass the one at the warm-up's end by more than
# a quarter, with 16 MiB for the allocator's own churn.
n=${#samples[@]}
warm=$((n / 5))
[ "$warm" -ge 1 ] || warm=1
base=${samples[$((warm - 1))]}
peak=$base
for ((i = warm; i < n; i++)); do [ "${samples[$i]}" -gt "$peak" ] && peak=${samples[$i]}; done
limit=$((base + base / 4 + 16384))
echo "daemon VmRSS: after warm-up ${base} KiB, highest after that ${peak} KiB, last ${samples[$((n - 1))]} KiB, VmHWM $(hwm_kib) KiB ($n samples)"
check "resident memory flat after warm-up (highest ${peak} KiB < ${limit} KiB)" "$([ "$peak" -lt "$limit" ]; echo $?)"

# Connections end by themselves once both FINs are through; give the last ones a few seconds.
fds_after=$(fd_count)
for _ in $(seq 100); do
  [ "$fds_after" -le "$fds_before" ] && break
  sleep 0.1
  fds_after=$(fd_count)
done
echo "daemon descriptors: $fds_before before, $fds_after after"
check "no descriptor left behind" "$([ "$fds_after" -eq "$fds_before" ]; echo $?)"
left=$(ip netns exec "$ns" ss -tanH | grep -cv TIME-WAIT || true)
echo "guest TCP connections left (not counting TIME-WAIT): $left"
check "no connection left behind" "$([ "$left" -eq 0 ]; echo $?)"
if ! kill -0 "$daemon_pid" 2>/dev/null; then
  check "the daemon still runs" 1
  cat "$work/daemon.log"
fi
exit "$failed"
