#!/bin/bash
# Interop with chrony 4.3 as an NTS server, on loopback only.
#   chrony_interop.sh INTEROP_PROGRAM WORK_DIR
# chronyd is taken from the Debian package, downloaded and unpacked into WORK_DIR (never
# installed: an installed package would start a system chronyd that steers the clock). It runs
# with -x, so it never touches the clock. Exit 77 (skipped) when chronyd cannot be had.
set -u
program=$1
work=$2
chronyd=$work/root/usr/sbin/chronyd

if [ ! -x "$chronyd" ]; then
  mkdir -p "$work" || exit 77
  (cd "$work" && apt-get download chrony >download.log 2>&1 && dpkg -x chrony_*.deb root) ||
    { echo "SKIPPED: chrony could not be downloaded and extracted (see $work/download.log)"; exit 77; }
fi
if ! "$chronyd" -v >/dev/null 2>&1; then
  echo "SKIPPED: the extracted chronyd does not run on this machine"
  exit 77
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/velk_chrony.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$run"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=velk-test \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$run/key.pem" -out "$run/cert.pem" >/dev/null 2>&1 || { echo "openssl req failed"; exit 1; }

# Free ports picked at random in a high range; a clash shows up as a failed start below.
base=$(( 20000 + $$ % 20000 ))
ntp_port=$base
ke_port=$(( base + 1 ))

cat >"$run/chrony.conf" <<CONF
port $ntp_port
ntsport $ke_port
bindaddress 127.0.0.1
bindaddress ::1
allow 127.0.0.0/8
allow ::1
local stratum 8
cmdport 0
bindcmdaddress $run/chronyd.sock
pidfile $run/chronyd.pid
dumpdir $run
ntsdumpdir $run
logdir $run
ntsservercert $run/cert.pem
ntsserverkey $run/key.pem
CONF

"$chronyd" -x -d -u root -f "$run/chrony.conf" >"$run/chronyd.out" 2>&1 &
pid=$!

# Wait until the NTS-KE port accepts connections (at most 5 s).
i=0
while ! (exec 3<>"/dev/tcp/127.0.0.1/$ke_port") 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 50 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "chronyd did not start:"; cat "$run/chronyd.out"; exit 1
  fi
  sleep 0.1
done

"$program" 127.0.0.1 "$ke_port" "$run/cert.pem"
status=$?
if [ $status -ne 0 ]; then echo "chronyd output:"; cat "$run/chronyd.out"; fi
exit $status
