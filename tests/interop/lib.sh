# Helpers shared by the interop scripts (sourced, bash only): a private run folder, processes
# stopped by their PID when the script ends, free loopback ports, waits with deadlines and
# checks of log lines and numbers. Everything stays on loopback.
#
#   interop_init NAME           run folder in $RUN, cleanup on EXIT
#   interop_track PID           stop PID (TERM, then KILL) when the script ends
#   interop_stop PID            TERM now, wait, return its exit status
#   interop_ports N             N distinct free ports in $PORTS (UDP and TCP both unused)
#   interop_wait_listen PID udp|tcp PORT [SECONDS]
#                               until PID listens on PORT (and nothing else does)
#   interop_wait_log FILE ERE [SECONDS]
#   interop_show FILE...        files printed when a check fails
#   interop_fail MESSAGE        prints MESSAGE and the files, exits 1
#   interop_skip MESSAGE        exits 77 (CTest SKIP_RETURN_CODE)
#   interop_within X LO HI      true when LO <= X <= HI (decimal numbers)
#   interop_abs_below X LIMIT   true when |X| < LIMIT
#
# INTEROP_NETNS, when set, names the network namespace that ss looks into.

# Daemons start under this prefix: they get SIGTERM should the script itself be killed before
# its cleanup runs, so no stray server keeps a port (setpriv keeps the PID: it execs).
INTEROP_GUARD=()
if setpriv --pdeathsig TERM true 2>/dev/null; then INTEROP_GUARD=(setpriv --pdeathsig TERM --); fi

INTEROP_PIDS=()
INTEROP_SHOW=()
INTEROP_NETNS=${INTEROP_NETNS:-}
RUN=

interop_cleanup() {
  local pid i
  for pid in "${INTEROP_PIDS[@]}"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${INTEROP_PIDS[@]}"; do
    [ -n "$pid" ] || continue
    for i in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  INTEROP_PIDS=()
  if [ -n "$INTEROP_NETNS" ]; then ip netns del "$INTEROP_NETNS" 2>/dev/null; fi
  if [ -n "$RUN" ] && [ -z "${INTEROP_KEEP:-}" ]; then rm -rf "$RUN"; fi
}

interop_init() {
  RUN=$(mktemp -d "${TMPDIR:-/tmp}/velk_$1.XXXXXX") || { echo "FAILED: no temporary folder"; exit 1; }
  trap interop_cleanup EXIT
  trap 'exit 1' INT TERM
}

interop_track() { INTEROP_PIDS+=("$1"); }

interop_untrack() {
  local i
  for i in "${!INTEROP_PIDS[@]}"; do
    [ "${INTEROP_PIDS[$i]}" = "$1" ] && unset 'INTEROP_PIDS[i]'
  done
}

interop_stop() {
  local pid=$1 status i
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  interop_untrack "$pid"
  return $status
}

interop_show() { INTEROP_SHOW+=("$@"); }

interop_fail() {
  local f
  echo "FAILED: $*"
  for f in "${INTEROP_SHOW[@]}"; do
    echo "--- $f:"
    cat "$f" 2>/dev/null
  done
  exit 1
}

interop_skip() {
  echo "SKIPPED: $*"
  exit 77
}

interop_ss() {
  if [ -n "$INTEROP_NETNS" ]; then ip netns exec "$INTEROP_NETNS" ss "$@"; else ss "$@"; fi
}

# Ports below Linux's ephemeral range (32768 and up), so no client socket takes one between
# the check and the bind.
interop_ports() {
  local want=$1 p tries=0
  PORTS=()
  while [ ${#PORTS[@]} -lt "$want" ]; do
    tries=$((tries + 1))
    [ $tries -gt 500 ] && { echo "FAILED: no free ports"; exit 1; }
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    [[ " ${PORTS[*]} " == *" $p "* ]] && continue
    [ -z "$(interop_ss -Hlntu "sport = :$p" 2>/dev/null)" ] || continue
    PORTS+=("$p")
  done
}

# Waits until PID has a socket on PORT. chronyd binds its sockets with SO_REUSEPORT, so a
# stray process on the same port would silently take part of the traffic: any other owner
# is a failure.
interop_wait_listen() {
  local pid=$1 proto=$2 port=$3 seconds=${4:-10} flag lines i
  [ "$proto" = udp ] && flag=-Hlnup || flag=-Hlntp
  for i in $(seq 1 $((seconds * 20))); do
    kill -0 "$pid" 2>/dev/null || interop_fail "process $pid ended before it listened on $proto port $port"
    lines=$(interop_ss $flag "sport = :$port" 2>/dev/null)
    if [ -n "$lines" ] && echo "$lines" | grep -q "pid=$pid,"; then
      if echo "$lines" | grep -v "pid=$pid," | grep -q .; then
        interop_fail "another process also listens on $proto port $port: $lines"
      fi
      return 0
    fi
    sleep 0.05
  done
  interop_fail "process $pid did not listen on $proto port $port within $seconds s"
}

interop_wait_log() {
  local file=$1 pattern=$2 seconds=${3:-15} i
  for i in $(seq 1 $((seconds * 10))); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

interop_within() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x != "" && x + 0 >= lo && x + 0 <= hi) }'; }
interop_abs_below() { awk -v x="$1" -v l="$2" 'BEGIN { exit !(x != "" && (x < 0 ? -x : x) < l) }'; }
