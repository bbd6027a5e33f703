# What limits tarnel-net's figures, for bench/compare --profile DIR (sourced by it after the table,
# on the same set-up). Writes into DIR:
#   syscalls-up.txt, syscalls-down.txt  strace -c of the daemon and of tap-bridge during a short
#                                       iperf3 run each way, with the frames tap0 carried, so
#                                       system calls per frame can be read off
#   perf-up.txt, perf-down.txt          perf's hottest symbols of the daemon during the same runs
#   faults-idle.txt                     perf's call chains of the daemon's page faults while
#                                       1,000 idle connections open (where resident memory goes)
#   short.txt                           strace -c of the daemon and of the stream peer during
#                                       short connections
#   perf-short.txt                      perf's hottest symbols of the daemon during short
#                                       connections
# Every tracer is bounded by timeout and stopped by its pid.

profile_seconds=5

tap_packets() {  # tap_packets: "RX TX" packet counts of the tarnel guest's tap0
  ip -n "$tarnel_ns" -s -j link show tap0 |
    python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["stats64"]; print(s["rx"]["packets"], s["tx"]["packets"])'
}

# traced LOG_PREFIX SECONDS PID...: strace -c on each PID for SECONDS, in the background;
# sets traced_pids.
traced() {
  local prefix=$1 span=$2; shift 2
  traced_pids=()
  local pid
  for pid in "$@"; do
    timeout -s INT "$span" strace -c -f -p "$pid" -o "$prefix-$pid.strace" 2>/dev/null &
    traced_pids+=($!)
  done
}

wait_traced() {
  local pid
  for pid in "${traced_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# profile_bulk NAME [-R]: system calls of one iperf3 run through the daemon, then its hot spots in
# a second run (perf and strace together would measure mostly strace).
profile_bulk() {
  local name=$1; shift
  local out=$profile_dir/syscalls-$name.txt before after
  read -r -a before < <(tap_packets)
  traced "$work/st-$name" $((profile_seconds + 2)) "$daemon_pid" "$bridge_pid"
  sleep 0.5
  profile_iperf3 "$name-strace" "$@"
  wait_traced
  read -r -a after < <(tap_packets)
  {
    echo "iperf3 $* through the daemon under strace, $profile_seconds s:"
    grep -E 'sender|receiver' "$work/profile-iperf3-$name-strace.txt" || true
    echo "frames on tap0: guest received $((after[0] - before[0])), guest sent $((after[1] - before[1]))"
    echo "frames in all: $((after[0] - before[0] + after[1] - before[1]))"
    echo; echo "--- daemon (pid $daemon_pid)"; cat "$work/st-$name-$daemon_pid.strace" 2>/dev/null
    echo; echo "--- tap-bridge (pid $bridge_pid)"; cat "$work/st-$name-$bridge_pid.strace" 2>/dev/null
  } >"$out"
  perf_start "$name" $((profile_seconds + 1))
  profile_iperf3 "$name-perf" "$@"
  wait "$perf_pid" 2>/dev/null || true
  {
    echo "iperf3 $* through the daemon under perf record, $profile_seconds s:"
    grep -E 'sender|receiver' "$work/profile-iperf3-$name-perf.txt" || true
    perf_hottest "$name" 1.5
  } >"$profile_dir/perf-$name.txt" || true
}

# perf_start NAME SECONDS: perf record of the daemon for SECONDS into $work/perf-NAME.data, in the
# background (perf_pid), once it has started.
perf_start() {
  timeout $(($2 + 3)) perf record -q -g -p "$daemon_pid" -o "$work/perf-$1.data" -- sleep "$2" \
    >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
}

# perf_hottest NAME PERCENT: the daemon's symbols above PERCENT of that record.
perf_hottest() {
  perf report -i "$work/perf-$1.data" --stdio --no-children --percent-limit "$2" -g none \
    2>/dev/null | grep -v '^$' | grep -v '^# ' | head -60
}

profile_iperf3() {  # profile_iperf3 NAME [-R]
  local name=$1; shift
  timeout $((profile_seconds + 30)) ip netns exec "$tarnel_ns" iperf3 -c "${far[tarnel]}" -p 5201 \
    -t "$profile_seconds" "$@" >"$work/profile-iperf3-$name.txt" 2>&1 || true
}

profile_faults() {
  local perf_pid client_pid log=$work/profile-idle.log
  timeout 120 perf record -q --call-graph dwarf -e page-faults -p "$daemon_pid" -o "$work/perf-faults.data" \
    -- sleep 100 >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  timeout 100 ip netns exec "$tarnel_ns" "$client" idle "${far[tarnel]}" 5301 1000 90 \
    </dev/null >"$log" 2>&1 {hold_fd}>&- &
  client_pid=$!
  for _ in $(seq 450); do grep -q '^ready\|^fail' "$log" && break; sleep 0.2; done
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  perf report -i "$work/perf-faults.data" --stdio --no-children --percent-limit 2 -G 2>/dev/null \
    | grep -v '^$' | head -150 >"$profile_dir/faults-idle.txt" || true
}

profile_short() {
  traced "$work/st-short" 12 "$daemon_pid" "$peer_pid"
  sleep 0.5
  timeout 40 ip netns exec "$tarnel_ns" "$client" short "${far[tarnel]}" 5301 1000 10 \
    >"$work/profile-short.txt" 2>&1 || true
  wait_traced
  {
    cat "$work/profile-short.txt"
    echo; echo "--- daemon (pid $daemon_pid)"; cat "$work/st-short-$daemon_pid.strace" 2>/dev/null
    echo; echo "--- stream-peer (pid $peer_pid)"; cat "$work/st-short-$peer_pid.strace" 2>/dev/null
  } >"$profile_dir/short.txt"
  # The daemon's hot spots over a second run (perf and strace together would measure strace).
  perf_start short 11
  timeout 40 ip netns exec "$tarnel_ns" "$client" short "${far[tarnel]}" 5301 100000 10 \
    >"$work/profile-short-perf.txt" 2>&1 || true
  wait "$perf_pid" 2>/dev/null || true
  {
    cat "$work/profile-short-perf.txt"
    perf_hottest short 1
  } >"$profile_dir/perf-short.txt" || true
}

run_profile() {
  ensure_packages strace linux-perf
  mkdir -p "$profile_dir"
  start_peer forward 5201
  profile_bulk up
  profile_bulk down -R
  start_peer forward 5301
  profile_short
  start_peer echo
  profile_faults
  echo "profiles in $profile_dir: $(cd "$profile_dir" && echo *)"
}
