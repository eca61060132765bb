# velkd as the program under test (sourced after lib.sh, bash only). It always runs with the
# simulated clock backend, so even discipline mode never touches the machine's clock, with
# debug logging to $RUN/velkd.log.
#
#   velkd_config MODE LISTEN_PORT [LISTEN_ADDR]
#                         the head of a configuration on stdout: mode, [server] listen, no
#                         dashboard, no update check; the caller appends its sections
#   velkd_start VELKD CONFIG PORT [NAME=VALUE...]
#                         starts it (environment extended by the assignments, e.g.
#                         VELKD_SIM_OFFSET=0.5) and waits for its UDP socket; $VELKD_PID
#   velkd_stop            SIGTERM; fails unless it logged "shutting down" and exited 0
#   velkd_line ERE        the first log line matching ERE (nothing when none does)
#   velkd_field LINE NAME the value of NAME=... in a log line, quotes removed

VELKD_PID=
VELKD_LOG=

velkd_config() {
  cat <<CONF
mode = "$1"

[server]
listen = ["${3:-127.0.0.1}:$2"]

[dashboard]
enabled = false

[updates]
check = false
CONF
}

velkd_start() {
  local velkd=$1 config=$2 port=$3
  shift 3
  VELKD_LOG=$RUN/velkd.log
  interop_show "$config" "$VELKD_LOG" "$RUN/velkd.out"
  local prefix=()
  if [ -n "$INTEROP_NETNS" ]; then prefix=(ip netns exec "$INTEROP_NETNS"); fi
  "${INTEROP_GUARD[@]}" env -u VELKD_LOG VELKD_CLOCK=simulated NO_COLOR=1 "$@" "${prefix[@]}" "$velkd" --config "$config" \
    --log-file "$VELKD_LOG" --log-level debug >"$RUN/velkd.out" 2>&1 &
  VELKD_PID=$!
  interop_track "$VELKD_PID"
  interop_wait_listen "$VELKD_PID" udp "$port" 20
}

velkd_stop() {
  interop_stop "$VELKD_PID"
  local status=$?
  VELKD_PID=
  [ $status -eq 0 ] || interop_fail "velkd exited with status $status after SIGTERM"
  grep -q ' INFO velkd::daemon: shutting down$' "$VELKD_LOG" || interop_fail "velkd did not log its shutdown"
}

velkd_line() { grep -E -m 1 -- "$1" "$VELKD_LOG"; }

# The WARN and ERROR lines of velkd's log, except those a first run always gives (the dashboard
# login made with the initial password) and any matching the extended pattern $1.
velkd_problems() {
  grep -E ' (ERROR|WARN) ' "$VELKD_LOG" \
    | grep -v 'dashboard login still uses the default password' \
    | { if [ -n "${1:-}" ]; then grep -Ev -- "$1"; else cat; fi; } || true
}

velkd_field() { echo "$1" | sed -nE "s/.* $2=\"?([^\" ]*)\"?( .*)?\$/\\1/p"; }
