#!/bin/bash
# velkctl against chrony 4.3 on loopback: chronyd serves NTP and NTS with a certificate that
# velkctl gen-cert made, and velkctl queries it over plain NTP and over NTS with --ca.
#   chrony_interop.sh VELKCTL WORK_DIR
# chronyd comes from the Debian package, downloaded and unpacked into WORK_DIR, never installed
# (an installed package starts a system chronyd that steers the clock). It runs with -x, so it
# never touches the clock. Exit 77 (skipped) when chronyd cannot be had.
set -u
velkctl=$1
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

run=$(mktemp -d "${TMPDIR:-/tmp}/velkctl_chrony.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$run"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; echo "--- chronyd output:"; cat "$run/chronyd.out"; exit 1; }

"$velkctl" gen-cert 127.0.0.1 localhost -o "$run/certs" >"$run/gen-cert.out" ||
  { cat "$run/gen-cert.out"; echo "gen-cert failed"; exit 1; }

# Free ports picked at random in a high range; a clash shows up as a failed start below.
base=$(( 20000 + ($$ * 7) % 20000 ))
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
ntsservercert $run/certs/nts-cert.pem
ntsserverkey $run/certs/nts-key.pem
CONF

"$chronyd" -x -d -u root -f "$run/chrony.conf" >"$run/chronyd.out" 2>&1 &
pid=$!

# Wait until the NTS-KE port accepts connections (at most 5 s).
i=0
while ! (exec 3<>"/dev/tcp/127.0.0.1/$ke_port") 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 50 ] || ! kill -0 "$pid" 2>/dev/null; then fail "chronyd did not start"; fi
  sleep 0.1
done

num='[0-9]+\.[0-9]{6}'
sample="offset [+-]$num s  delay $num s  stratum 8"

# Plain NTP.
out=$("$velkctl" query -n 2 "127.0.0.1:$ntp_port") || fail "plain query: $out"
echo "$out"
echo "$out" | grep -Eqx "sample 1: $sample" || fail "plain sample line"
echo "$out" | grep -Eqx "127\.0\.0\.1:$ntp_port: offset [+-]$num s, delay $num s, jitter $num s, stratum 8" ||
  fail "plain summary line"

# NTS with the certificate as the extra trust anchor; chrony names no NTP server, so the
# NTP side is the address that was reached, on port 123 unless chrony names its port.
out=$("$velkctl" query --nts --ca "$run/certs/nts-cert.pem" -n 2 "127.0.0.1:$ke_port") ||
  fail "NTS query: $out"
echo "$out"
echo "$out" | grep -Eqx "NTS-KE 127\.0\.0\.1:$ke_port: OK, 8 cookies, NTP server 127\.0\.0\.1:$ntp_port" ||
  fail "NTS-KE line"
echo "$out" | grep -Eqx "sample 2: $sample  \[NTS authenticated\]" || fail "NTS sample line"
echo "$out" | grep -Eq ", stratum 8, NTS$" || fail "NTS summary line"

# Without --ca the self-signed certificate is not trusted.
if err=$("$velkctl" query --nts -n 1 "127.0.0.1:$ke_port" 2>&1); then fail "untrusted certificate accepted"; fi
echo "$err" | grep -q "^Error: NTS-KE with 127.0.0.1:$ke_port$" || fail "untrusted: $err"
echo "PASSED"
