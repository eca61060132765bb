#!/bin/bash
# Interop with chrony 4.3 as an NTS server, on loopback only.
#   chrony_interop.sh INTEROP_PROGRAM WORK_DIR
# chronyd is unpacked from its Debian package into WORK_DIR and run with -x by the shared
# helpers in tests/interop/chrony.sh, so it never touches the clock. Exit 77 (skipped) when
# chronyd cannot be had.
set -u
program=$1
work=$2

. "$(dirname "$0")/../../tests/interop/chrony.sh"

chrony_fetch "$work" || exit $?
interop_init nts_chrony

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=velk-test \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$RUN/key.pem" -out "$RUN/cert.pem" >/dev/null 2>&1 || { echo "openssl req failed"; exit 1; }

interop_ports 2
ntp_port=${PORTS[0]}
ke_port=${PORTS[1]}
chrony_server_start "$ntp_port" "$ke_port" "$RUN/cert.pem" "$RUN/key.pem"

"$program" 127.0.0.1 "$ke_port" "$RUN/cert.pem"
status=$?
if [ $status -ne 0 ]; then echo "chronyd output:"; cat "$RUN/chronyd/out"; fi
exit $status
