# The measurements and the table of bench/compare, sourced by it after it has set up the
# namespaces. Each measurement of a system ("tarnel", "slirp", "pasta", "veth") prints its figure,
# or "fail" with the reason on stderr, so that one broken path still leaves the others' figures.
# They read the script's tables: ns (the client's namespace), far (where the servers are seen
# from there), dns (the DNS server's address) and rss_pid (the process whose memory counts).

# iperf3_rate SYSTEM [-R]: MB/s (10^6 bytes per second) of one connection, as the receiver saw it.
iperf3_rate() {
  local system=$1; shift
  local out=$work/iperf3-$system$*.json
  if ! timeout $((seconds + 30)) ip netns exec "${ns[$system]}" iperf3 -c "${far[$system]}" -p 5201 \
      -t "$seconds" -J "$@" >"$out" 2>&1; then
    echo "iperf3 through $system $* failed: $(grep -m1 '"error"' "$out")" >&2
    echo fail
    return
  fi
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 8e6))' "$out" ||
    echo fail
}

# short_rate SYSTEM: short connections per second, one after another.
short_rate() {
  local system=$1 line
  line=$(timeout $((conn_seconds + 30)) ip netns exec "${ns[$system]}" "$client" short "${far[$system]}" 5301 \
    "$conns" "$conn_seconds") || true
  case $line in
    ok*) ;;
    *) echo "short connections through $system: ${line:-no answer}" >&2; echo fail; return ;;
  esac
  local count=${line#*count=}
  count=${count%% *}
  echo "$count" >"$work/short-count-$system"
  awk -v n="$count" -v s="${line##*seconds=}" 'BEGIN { printf "%.0f", n / s }'
}

# dns_rate SYSTEM: DNS queries per second that dnsperf got answers to.
dns_rate() {
  local system=$1 out=$work/dnsperf-$1.txt qps
  [ -f "$work/names.txt" ] || echo 'one.bench.example A' >"$work/names.txt"
  if ! timeout $((seconds + 30)) ip netns exec "${ns[$system]}" dnsperf -s "${dns[$system]}" \
      -d "$work/names.txt" -l "$seconds" -q 48 -t 2 >"$out" 2>&1; then
    echo "dnsperf through $system failed: $(tail -n 3 "$out")" >&2
    echo fail
    return
  fi
  qps=$(awk '/Queries per second:/ { printf "%.0f", $4 }' "$out")
  echo "${qps:-fail}"
}

# The CPU a peer process spends on a measurement, over the whole measured interval: cost_start
# SYSTEM before it, cost_end SYSTEM KEY UNITS after it sets result[SYSTEM.KEY] to microseconds of
# user and system time (utime + stime of /proc/PID/stat) per unit. Only the processes in rss_pid
# are measured; the kernel's own work for veth is not.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }
frames_on() {  # frames_on SYSTEM: packets both ways on its guest's tap0
  ip -n "${ns[$1]}" -s -j link show tap0 2>/dev/null |
    python3 -c 'import json,sys; s=json.load(sys.stdin)[0]["stats64"]; print(s["rx"]["packets"] + s["tx"]["packets"])' ||
    echo 0
}
declare -A cost_ticks cost_frames
cost_start() {
  [ -n "${rss_pid[$1]:-}" ] || return 0
  cost_ticks[$1]=$(cpu_ticks "${rss_pid[$1]}")
  cost_frames[$1]=$(frames_on "$1")
}
cost_end() {  # cost_end SYSTEM KEY frames|conns
  local system=$1 key=$2 units ticks
  [ -n "${rss_pid[$system]:-}" ] || return 0
  ticks=$(( $(cpu_ticks "${rss_pid[$system]}") - cost_ticks[$system] ))
  case $3 in
    frames) units=$(( $(frames_on "$system") - cost_frames[$system] )) ;;
    conns) units=$(cat "$work/short-count-$system" 2>/dev/null || echo 0) ;;
  esac
  result[$system.$key]=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$units" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "fail" }')
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# wait_ready LOG STAGE PID CLIENT_PID: true once the idle client reports STAGE connections; false
# when it fails, ends, runs past the time bound or the measured process grows past the limit.
wait_ready() {
  local log=$1 stage=$2 pid=$3 client_pid=$4
  for _ in $(seq $((idle_seconds * 5))); do
    grep -q "^ready $stage\$" "$log" && return 0
    grep -q '^fail' "$log" && { echo "idle connections through $system: $(grep -m1 '^fail' "$log")" >&2; return 1; }
    kill -0 "$client_pid" 2>/dev/null || { echo "idle client through $system ended: $(tail -n 1 "$log")" >&2; return 1; }
    if [ "$(rss_kib "$pid")" -gt "$rss_limit_kib" ]; then
      echo "idle connections through $system: process $pid passed $rss_limit_kib KiB resident, stopped" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "idle connections through $system: no \"ready $stage\" in $idle_seconds s" >&2
  return 1
}

# idle_memory SYSTEM: result[SYSTEM.rssN], KiB resident per idle connection at each stage. The
# stages run up one connection set: the figure at 10,000 is over all 10,000.
idle_memory() {
  local system=$1 pid=${rss_pid[$1]} log=$work/idle-$1.log stage base rss client_pid
  [ ${#idle_stages[@]} -gt 0 ] || return 0
  base=$(rss_kib "$pid")
  mkfifo "$work/idle-$system"
  exec {idle_fd}<>"$work/idle-$system"
  ip netns exec "${ns[$system]}" "$client" idle "${far[$system]}" "${idle_port[$system]}" "${idle_stages[@]}" \
    "$idle_seconds" <"$work/idle-$system" >"$log" 2>&1 {hold_fd}>&- {idle_fd}>&- &
  client_pid=$!
  held_pids+=($client_pid)
  for stage in "${idle_stages[@]}"; do
    result[$system.rss$stage]=fail
    wait_ready "$log" "$stage" "$pid" "$client_pid" || break
    sleep 1   # the last answers' acknowledgements and frees settle
    rss=$(rss_kib "$pid")
    result[$system.rss$stage]=$(awk -v r="$rss" -v b="$base" -v n="$stage" 'BEGIN { printf "%.1f", (r - b) / n }')
    echo next >&"$idle_fd"
  done
  eval "exec $idle_fd>&-"
  idle_fd=
  stop_pid "$client_pid" 50
  forget_pid "$client_pid"
}

# ratio A B: A / B to two places, or "-" when either is not a number.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

# goal KIND KEY: whether tarnel-net meets its goal for that figure.
goal() {
  local t=${result[tarnel.$2]:-} s=${result[slirp.$2]:-} p=${result[pasta.$2]:-} v=${result[veth.$2]:-}
  awk -v kind="$1" -v t="$t" -v s="$s" -v p="$p" -v v="$v" 'function num(x) { return x ~ /^[0-9.]+$/ }
    BEGIN {
      if (!num(t)) { print "no figure"; exit }
      if (kind == "rss") { print (t < 64) ? "met (< 64 KiB)" : "MISSED (< 64 KiB)"; exit }
      ahead = (!num(s) || t > s) && (!num(p) || t > p)
      text = ahead ? "ahead of peers" : "BEHIND a peer"
      if (kind == "bulk") text = text ", " ((num(v) && t >= v / 2) ? ">= half veth" : "UNDER half veth")
      print text
    }'
}

row() {  # row LABEL KEY KIND
  local key=$2
  printf '%-30s %10s %11s %9s %9s %8s %8s %8s  %s\n' "$1" \
    "${result[tarnel.$key]:-}" "${result[slirp.$key]:-}" "${result[pasta.$key]:-}" "${result[veth.$key]:--}" \
    "$(ratio "${result[tarnel.$key]:-}" "${result[slirp.$key]:-}")" \
    "$(ratio "${result[tarnel.$key]:-}" "${result[pasta.$key]:-}")" \
    "$(ratio "${result[tarnel.$key]:-}" "${result[veth.$key]:-}")" \
    "$( [ "$3" = none ] && echo - || goal "$3" "$key")"
}

print_table() {
  echo
  echo "tarnel-net beside slirp4netns, pasta and a veth pair; MTU 1500, offloads off, one connection per" \
    "iperf3 run (${seconds} s); MB/s = 10^6 bytes/s"
  printf '%-30s %10s %11s %9s %9s %8s %8s %8s  %s\n' figure tarnel-net slirp4netns pasta veth \
    "/slirp" "/pasta" "/veth" goal
  row "guest to far side, MB/s" up bulk
  row "far side to guest, MB/s" down bulk
  row "short connections per s" cps rate
  row "DNS queries per s" dns none
  row "CPU us per frame, to far side" cpu_up none
  row "CPU us per frame, to guest" cpu_down none
  row "CPU us per short connection" cpu_conn none
  local stage
  for stage in "${idle_stages[@]}"; do
    row "KiB resident per idle conn, $stage" "rss$stage" rss
  done
  echo "DNS: tarnel-net answers itself; slirp4netns and pasta forward to a responder on the far side's" \
    "loopback; veth asks that responder directly." \
    "Resident memory: the daemon's VmRSS (slirp4netns's, pasta's) minus its figure before the" \
    "connections, over their number; the daemon's idle connections end at an echoing stream peer;" \
    "kernel socket memory is in none of the figures." \
    "CPU: the daemon's (slirp4netns's, pasta's) user and system time over the whole iperf3 run," \
    "per frame on the guest's tap0 in both directions, and over the whole short-connection run," \
    "per connection; the veth pair's cost is the kernel's and not measured."
  echo "Load average (1, 5, 15 min) at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg);" \
    "$(nproc) CPUs. The short-connection rate waits on every process hop, so it suffers most from a busy machine."
}
