#!/bin/bash
# A one-shot chronyd client (chronyd -Q: measure, set nothing) of velkd in serve-only mode,
# over plain NTP or NTS.
#   chrony_client.sh ntp|nts VELKD VELKCTL CHRONY_CACHE
#
# velkd serves its local clock at stratum 10 (NTS: with NTS-KE on a certificate from velkctl
# gen-cert). On chronyd's side: it exits 0 and prints "System clock wrong by" a few
# milliseconds at most, and its measurements log shows a reply that passed all its checks,
# leap "N", stratum 10, reference "LOCL"; over NTS it kept velkd's NTP address and port from
# the key exchange. On velkd's side: the listeners are logged, over NTS one completed key
# exchange from 127.0.0.1, nothing is wrong in the log, and it stops cleanly. NTS adds a
# client that does not trust the certificate: chronyd reports the failed handshake and gets no
# time, velkd logs the failed exchange. velkd's server counters and client table are not visible from outside yet.
set -u
mode=$1
velkd=$2
velkctl=$3
cache=$4

. "$(dirname "$0")/chrony.sh"
. "$(dirname "$0")/velkd.sh"

chrony_fetch "$cache" || exit $?
interop_init "interop_client_$mode"

interop_ports 2
ntp_port=${PORTS[0]}
ke_port=${PORTS[1]}

config=$RUN/riduzud.toml
{
  velkd_config serve-only "$ntp_port"
  printf '\n[local_clock]\nenabled = true\nstratum = 10\n'
} >"$config"
if [ "$mode" = nts ]; then
  "$velkctl" gen-cert 127.0.0.1 localhost -o "$RUN/certs" >"$RUN/gen-cert.out" 2>&1 ||
    { cat "$RUN/gen-cert.out"; interop_fail "velkctl gen-cert failed"; }
  printf '\n[nts]\nlisten = ["127.0.0.1:%s"]\ncert = "%s"\nkey = "%s"\n' \
    "$ke_port" "$RUN/certs/nts-cert.pem" "$RUN/certs/nts-key.pem" >>"$config"
fi

velkd_start "$velkd" "$config" "$ntp_port"
if [ "$mode" = nts ]; then interop_wait_listen "$VELKD_PID" tcp "$ke_port" 20; fi

interop_wait_log "$VELKD_LOG" " INFO velkd::daemon: serving local clock until upstream sync stratum=10$" 5 ||
  interop_fail "velkd did not log that it serves its local clock"
interop_wait_log "$VELKD_LOG" " INFO velkd::daemon: listening addr=127\.0\.0\.1:$ntp_port$" 5 ||
  interop_fail "velkd did not log its NTP listener"

client=$RUN/client
interop_show "$client/out" "$client/measurements.log"
if [ "$mode" = nts ]; then
  interop_wait_log "$VELKD_LOG" " INFO velkd::daemon: NTS-KE listening addr=127\.0\.0\.1:$ke_port$" 5 ||
    interop_fail "velkd did not log its NTS-KE listener"
  chrony_oneshot "$client" 10 \
    "server 127.0.0.1 port $ntp_port nts ntsport $ke_port iburst maxsamples 1 minpoll -6 maxpoll -6" \
    "ntstrustedcerts $RUN/certs/nts-cert.pem" nosystemcert || interop_fail "chronyd -Q over NTS failed"
else
  chrony_oneshot "$client" 10 "server 127.0.0.1 port $ntp_port iburst maxsamples 1" ||
    interop_fail "chronyd -Q failed"
fi

wrong=$(sed -nE 's/.*System clock wrong by (-?[0-9.]+) seconds \(ignored\)$/\1/p' "$client/out")
[ -n "$wrong" ] || interop_fail "chronyd printed no \"System clock wrong by\" line"
interop_abs_below "$wrong" 0.05 || interop_fail "velkd serves a time $wrong s off"
read -r leap stratum t1 t2 t3 _ refid <<<"$(chrony_measurement "$client")"
[ "$leap $stratum $t1 $t2 $t3 $refid" = "N 10 111 111 1111 4C4F434C" ] ||
  interop_fail "velkd's reply as chronyd saw it: $leap $stratum $t1 $t2 $t3 $refid"

if [ "$mode" = nts ]; then
  # chronyd's saved NTS state names the NTP server that velkd's key exchange gave it.
  grep -qx "127\.0\.0\.1 $ntp_port" "$client/127.0.0.1.nts" 2>/dev/null ||
    { interop_show "$client/127.0.0.1.nts"; interop_fail "chronyd did not keep velkd's NTP server from the key exchange"; }
  interop_wait_log "$VELKD_LOG" "velk_nts::server: NTS-KE completed" 5 ||
    interop_fail "velkd logged no completed key exchange"
  completed=$(grep -c ' DEBUG velk_nts::server: NTS-KE completed peer=127\.0\.0\.1:[0-9]*$' "$VELKD_LOG")
  [ "$completed" = 1 ] || interop_fail "velkd logged $completed completed key exchanges, expected 1"

  # Without the certificate among its trusted ones chronyd gets no time, and velkd sees why.
  untrusted=$RUN/untrusted
  interop_show "$untrusted/out"
  if chrony_oneshot "$untrusted" 2 \
    "server 127.0.0.1 port $ntp_port nts ntsport $ke_port iburst maxsamples 1 minpoll -6 maxpoll -6" \
    nosystemcert; then
    interop_fail "chronyd got time over NTS without trusting the certificate"
  fi
  grep -q "TLS handshake with 127\.0\.0\.1:$ke_port (127\.0\.0\.1) failed" "$untrusted/out" ||
    interop_fail "untrusted: chronyd reported no failed TLS handshake"
  grep -q "System clock wrong by" "$untrusted/out" && interop_fail "untrusted: chronyd measured"
  interop_wait_log "$VELKD_LOG" " DEBUG velk_nts::server: NTS-KE failed peer=127\.0\.0\.1:[0-9]+ error=" 5 ||
    interop_fail "velkd did not log the failed key exchange"
fi

if [ -n "$(velkd_problems)" ]; then interop_fail "velkd logged a warning or an error"; fi
velkd_stop
echo "chronyd: $(grep 'System clock wrong by' "$client/out")"
echo "chronyd: leap $leap, stratum $stratum, checks $t1 $t2 $t3, refid $refid"
[ "$mode" = nts ] && echo "velkd: $(grep -m 1 'NTS-KE failed' "$VELKD_LOG")"
echo "PASSED"
