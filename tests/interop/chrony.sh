# chrony 4.3 as a test peer (sourced, bash only; sources lib.sh beside it).
#
# chronyd comes from the Debian package, downloaded and unpacked into a cache folder in the
# build tree, never installed: an installed package starts a system chronyd that steers the
# clock. Every chronyd here runs with -x (never touch the clock) and never with -q.
#
#   chrony_fetch CACHE          $CHRONYD and $CHRONYC; returns 77 when chrony cannot be had
#   chrony_server_start NTP_PORT [NTS_KE_PORT CERT KEY]
#                               a chronyd server on 127.0.0.1 / ::1 (local stratum 8) with its
#                               files in $RUN/chronyd; $CHRONY_PID, output in $RUN/chronyd/out
#   chronyc_cmd ARGS...         chronyc through the server's private command socket
#   chrony_oneshot DIR SECONDS DIRECTIVE...
#                               chronyd -Q (measure once, set nothing) with its files in DIR;
#                               output in DIR/out, measurements in DIR/measurements.log
#   chrony_measurement DIR      the one-shot's last measurement (see below)
#   chrony_stat NAME            a number from `chronyc serverstats` ("NTP packets received")

INTEROP_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
. "$INTEROP_DIR/lib.sh"

CHRONYD=
CHRONYC=
CHRONY_PID=

# Concurrent tests share the cache: the first one unpacks under a lock, into a fresh folder
# that is moved into place whole, so nobody sees a half-unpacked tree.
chrony_fetch() {
  local cache=$1
  CHRONYD=$cache/root/usr/sbin/chronyd
  CHRONYC=$cache/root/usr/bin/chronyc
  mkdir -p "$cache" 2>/dev/null || { echo "SKIPPED: cannot create $cache"; return 77; }
  if ! (
    flock 9
    [ -x "$CHRONYD" ] && exit 0
    tmp=$(mktemp -d "$cache/fetch.XXXXXX") || exit 1
    if (cd "$tmp" && apt-get download chrony && dpkg -x chrony_*.deb root) >"$cache/download.log" 2>&1; then
      rm -rf "$cache/root" && mv "$tmp/root" "$cache/root"
      status=$?
    else
      status=1
    fi
    rm -rf "$tmp"
    exit $status
  ) 9>"$cache/.lock"; then
    echo "SKIPPED: chrony could not be downloaded and extracted (see $cache/download.log)"
    return 77
  fi
  if ! "$CHRONYD" -v >/dev/null 2>&1; then
    echo "SKIPPED: the extracted chronyd does not run on this machine"
    return 77
  fi
  return 0
}

chrony_server_start() {
  local ntp_port=$1 ke_port=${2:-} cert=${3:-} key=${4:-} dir=$RUN/chronyd
  mkdir -p -m 700 "$dir" || interop_fail "cannot create $dir"
  cat >"$dir/chrony.conf" <<CONF
port $ntp_port
bindaddress 127.0.0.1
bindaddress ::1
allow 127.0.0.0/8
allow ::1
local stratum 8
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
dumpdir $dir
ntsdumpdir $dir
logdir $dir
CONF
  if [ -n "$ke_port" ]; then
    printf 'ntsport %s\nntsservercert %s\nntsserverkey %s\n' "$ke_port" "$cert" "$key" >>"$dir/chrony.conf"
  fi
  "${INTEROP_GUARD[@]}" "$CHRONYD" -x -d -u root -f "$dir/chrony.conf" >"$dir/out" 2>&1 &
  CHRONY_PID=$!
  interop_track "$CHRONY_PID"
  interop_show "$dir/out"
  interop_wait_listen "$CHRONY_PID" udp "$ntp_port"
  if [ -n "$ke_port" ]; then interop_wait_listen "$CHRONY_PID" tcp "$ke_port"; fi
}

chronyc_cmd() { "$CHRONYC" -n -h "$RUN/chronyd/chronyd.sock" "$@"; }

chrony_stat() {
  chronyc_cmd serverstats | awk -F: -v name="$1" '{ k = $1; sub(/ +$/, "", k) } k == name { gsub(/ /, "", $2); print $2 }'
}

chrony_oneshot() {
  local dir=$1 seconds=$2
  shift 2
  mkdir -p -m 700 "$dir" || interop_fail "cannot create $dir"
  "${INTEROP_GUARD[@]}" "$CHRONYD" -x -Q -u root -t "$seconds" -f /dev/null "$@" \
    "cmdport 0" "bindcmdaddress $dir/chronyd.sock" "pidfile $dir/chronyd.pid" \
    "dumpdir $dir" "ntsdumpdir $dir" "logdir $dir" "log measurements" >"$dir/out" 2>&1 &
  local pid=$! status
  interop_track "$pid"
  wait "$pid"
  status=$?
  interop_untrack "$pid"
  return $status
}

# The one line of a one-shot's measurements log, as fields: leap, stratum, the three test
# groups of the reply checks ("111 111 1111" when all passed), offset, refid.
chrony_measurement() {
  awk '$1 ~ /^[0-9][0-9][0-9][0-9]-/ { print $4, $5, $6, $7, $8, $12, $17 }' "$1/measurements.log" 2>/dev/null | tail -n 1
}
