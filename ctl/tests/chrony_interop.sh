#!/bin/bash
# velkctl against chrony 4.3 on loopback: chronyd serves NTP and NTS with a certificate that
# velkctl gen-cert made, and velkctl queries it over plain NTP and over NTS with --ca.
#   chrony_interop.sh VELKCTL WORK_DIR
# chronyd is unpacked from its Debian package into WORK_DIR and run with -x by the shared
# helpers in tests/interop/chrony.sh, so it never touches the clock. Exit 77 (skipped) when
# chronyd cannot be had.
set -u
velkctl=$1
work=$2
. "$(dirname "$0")/../../tests/interop/chrony.sh"

chrony_fetch "$work" || exit $?
interop_init velkctl_chrony

fail() { interop_fail "$@"; }

"$velkctl" gen-cert 127.0.0.1 localhost -o "$RUN/certs" >"$RUN/gen-cert.out" ||
  { cat "$RUN/gen-cert.out"; echo "gen-cert failed"; exit 1; }

interop_ports 2
ntp_port=${PORTS[0]}
ke_port=${PORTS[1]}
chrony_server_start "$ntp_port" "$ke_port" "$RUN/certs/nts-cert.pem" "$RUN/certs/nts-key.pem"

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
out=$("$velkctl" query --nts --ca "$RUN/certs/nts-cert.pem" -n 2 "127.0.0.1:$ke_port") ||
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
