#!/bin/bash
# velkd in discipline mode with chronyd as its only source, over plain NTP or NTS.
#   velkd_source.sh ntp|nts VELKD VELKCTL CHRONY_CACHE
#
# velkd's simulated clock starts 0.5 s ahead. Expected on velkd's side: the source is added
# (NTS: after a key exchange with 8 cookies), the first sample measures about -0.5 s from
# chronyd at stratum 8, velkd synchronizes to it at stratum 9, steps its clock by that offset,
# and the next sample is within 20 ms; it stops cleanly. On chronyd's side: its client table
# lists 127.0.0.1 with at least two NTP requests (NTS: one key exchange accepted, every request
# authenticated). Finally a one-shot chronyd client of velkd's own server finds it at stratum 9
# with chronyd's address as reference and the corrected time.
set -u
mode=$1
velkd=$2
velkctl=$3
cache=$4

. "$(dirname "$0")/chrony.sh"
. "$(dirname "$0")/velkd.sh"

chrony_fetch "$cache" || exit $?
interop_init "interop_source_$mode"

interop_ports 3
ntp_port=${PORTS[0]}
ke_port=${PORTS[1]}
serve_port=${PORTS[2]}

if [ "$mode" = nts ]; then
  "$velkctl" gen-cert 127.0.0.1 localhost -o "$RUN/certs" >"$RUN/gen-cert.out" 2>&1 ||
    { cat "$RUN/gen-cert.out"; interop_fail "velkctl gen-cert failed"; }
  chrony_server_start "$ntp_port" "$ke_port" "$RUN/certs/nts-cert.pem" "$RUN/certs/nts-key.pem"
else
  chrony_server_start "$ntp_port"
fi

config=$RUN/riduzud.toml
{
  velkd_config discipline "$serve_port"
  echo
  echo "[[source]]"
  echo 'type = "server"'
  if [ "$mode" = nts ]; then
    echo "address = \"127.0.0.1:$ke_port\""
    echo "nts = true"
    echo "ca = \"$RUN/certs/nts-cert.pem\""
  else
    echo "address = \"127.0.0.1:$ntp_port\""
  fi
} >"$config"

velkd_start "$velkd" "$config" "$serve_port" VELKD_SIM_OFFSET=0.5

addr="127\.0\.0\.1:$ntp_port"
if [ "$mode" = nts ]; then
  interop_wait_log "$VELKD_LOG" "velkd::sources: (added NTS source|NTS-KE failed)" ||
    interop_fail "no NTS source set-up logged"
  velkd_line " INFO velkd::sources: added NTS source \(key exchange OK\) source=\"127\.0\.0\.1:$ke_port\" addr=$addr cookies=8$" >/dev/null ||
    interop_fail "velkd did not add the NTS source after a key exchange with 8 cookies"
else
  interop_wait_log "$VELKD_LOG" "velkd::sources: (added source|could not resolve)" ||
    interop_fail "no source set-up logged"
  velkd_line " INFO velkd::sources: added source source=\"127\.0\.0\.1:$ntp_port\" addr=$addr$" >/dev/null ||
    interop_fail "velkd did not add the source"
fi

# The step, then a sample taken after it.
interop_wait_log "$VELKD_LOG" "velkd::sync: stepped the system clock" ||
  interop_fail "velkd did not step its clock"
step_at=$(grep -n -m 1 'velkd::sync: stepped the system clock' "$VELKD_LOG" | cut -d: -f1)
after_step() { tail -n "+$((step_at + 1))" "$VELKD_LOG" | grep -E -m 1 " DEBUG velkd::sources: sample addr=$addr "; }
for _ in $(seq 1 100); do
  [ -n "$(after_step)" ] && break
  sleep 0.1
done

first=$(velkd_line " DEBUG velkd::sources: sample addr=$addr ")
[ -n "$first" ] || interop_fail "no sample logged"
offset=$(velkd_field "$first" offset)
interop_within "$offset" -0.55 -0.45 || interop_fail "first sample offset $offset, expected about -0.5 s"
[ "$(velkd_field "$first" stratum)" = 8 ] || interop_fail "first sample not at stratum 8: $first"

synced=$(velkd_line " INFO velkd::sync: synchronized peer=$addr ")
[ -n "$synced" ] || interop_fail "velkd did not synchronize with chronyd"
[ "$(velkd_field "$synced" stratum)" = 9 ] || interop_fail "synchronized at the wrong stratum: $synced"
sync_offset=$(velkd_field "$synced" offset)
interop_within "${sync_offset%s}" -0.55 -0.45 || interop_fail "synchronized with offset $sync_offset"

stepped=$(velkd_line " WARN velkd::sync: stepped the system clock ")
step_offset=$(velkd_field "$stepped" offset)
interop_within "${step_offset%s}" -0.55 -0.45 || interop_fail "stepped by $step_offset, expected about -0.5 s"

later=$(after_step)
[ -n "$later" ] || interop_fail "no sample after the step"
later_offset=$(velkd_field "$later" offset)
interop_abs_below "$later_offset" 0.02 || interop_fail "offset after the step is $later_offset"

if [ -n "$(velkd_problems 'stepped the system clock')" ]; then
  interop_fail "velkd logged a warning or an error while running"
fi

# chronyd's side: its client table and counters.
clients=$(chronyc_cmd clients) || interop_fail "chronyc clients failed"
requests=$(echo "$clients" | awk '$1 == "127.0.0.1" { print $2 }')
interop_within "$requests" 2 1000 || interop_fail "chronyd's client table: $clients"
received=$(chrony_stat "NTP packets received")
interop_within "$received" 2 1000 || interop_fail "chronyd counted $received NTP packets"
if [ "$mode" = nts ]; then
  ke=$(chrony_stat "NTS-KE connections accepted")
  [ "$ke" = 1 ] || interop_fail "chronyd accepted $ke NTS-KE connections, expected 1"
  auth=$(chrony_stat "Authenticated NTP packets")
  [ "$auth" = "$received" ] || interop_fail "$auth of $received NTP packets authenticated"
fi

# velkd now serves the corrected time, one stratum below chronyd.
chrony_oneshot "$RUN/client" 10 "server 127.0.0.1 port $serve_port iburst maxsamples 1" ||
  { interop_show "$RUN/client/out"; interop_fail "chronyd -Q against velkd failed"; }
wrong=$(sed -nE 's/.*System clock wrong by (-?[0-9.]+) seconds.*/\1/p' "$RUN/client/out")
interop_abs_below "$wrong" 0.05 || { interop_show "$RUN/client/out"; interop_fail "velkd serves a time $wrong s off"; }
read -r leap stratum t1 t2 t3 _ refid <<<"$(chrony_measurement "$RUN/client")"
[ "$leap $stratum $t1 $t2 $t3 $refid" = "N 9 111 111 1111 7F000001" ] ||
  { interop_show "$RUN/client/measurements.log"; interop_fail "velkd's reply as chronyd saw it: $leap $stratum $t1 $t2 $t3 $refid"; }

velkd_stop
echo "velkd: $first"
echo "velkd: $synced"
echo "velkd: $stepped"
echo "velkd: $later"
echo "chronyd: 127.0.0.1 sent $requests requests; chronyd -Q of velkd: clock wrong by $wrong s, stratum $stratum"
echo "PASSED"
