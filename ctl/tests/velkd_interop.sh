#!/bin/bash
# velkctl against our own time service on loopback: velkd in serve-only mode (local clock,
# simulated clock backend, so the machine's clock is never touched) serves NTP and NTS-KE with
# a certificate that velkctl gen-cert made; velkctl queries it over plain NTP and over NTS.
#   velkd_interop.sh VELKCTL VELKD
set -u
velkctl=$1
velkd=$2

run=$(mktemp -d "${TMPDIR:-/tmp}/velkctl_velkd.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$run"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; echo "--- velkd output:"; cat "$run/velkd.out"; exit 1; }

"$velkctl" gen-cert 127.0.0.1 localhost -o "$run/certs" >"$run/gen-cert.out" ||
  { cat "$run/gen-cert.out"; echo "gen-cert failed"; exit 1; }

base=$(( 20000 + ($$ * 11) % 20000 ))
ntp_port=$base
ke_port=$(( base + 1 ))

cat >"$run/riduzud.toml" <<CONF
mode = "serve-only"

[server]
listen = ["127.0.0.1:$ntp_port"]

[local_clock]
enabled = true
stratum = 10

[nts]
listen = ["127.0.0.1:$ke_port"]
cert = "$run/certs/nts-cert.pem"
key = "$run/certs/nts-key.pem"

[dashboard]
enabled = false

[updates]
check = false
CONF

out=$("$velkctl" check-config "$run/riduzud.toml") || { echo "check-config: $out"; exit 1; }
[ "$out" = "$run/riduzud.toml: OK (mode ServeOnly, 0 source(s), 1 listen address(es), NTS server on)" ] ||
  { echo "check-config line: $out"; exit 1; }

VELKD_CLOCK=simulated NO_COLOR=1 "$velkd" --config "$run/riduzud.toml" >"$run/velkd.out" 2>&1 &
pid=$!

i=0
while ! (exec 3<>"/dev/tcp/127.0.0.1/$ke_port") 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then fail "velkd did not start"; fi
  sleep 0.1
done

num='[0-9]+\.[0-9]{6}'
sample="offset [+-]$num s  delay $num s  stratum 10"

out=$("$velkctl" query -n 2 "127.0.0.1:$ntp_port") || fail "plain query: $out"
echo "$out"
echo "$out" | grep -Eqx "sample 1: $sample" || fail "plain sample line"
echo "$out" | grep -Eqx "127\.0\.0\.1:$ntp_port: offset [+-]$num s, delay $num s, jitter $num s, stratum 10" ||
  fail "plain summary line"

out=$("$velkctl" query --nts --ca "$run/certs/nts-cert.pem" -n 2 "127.0.0.1:$ke_port") ||
  fail "NTS query: $out"
echo "$out"
echo "$out" | grep -Eqx "NTS-KE 127\.0\.0\.1:$ke_port: OK, 8 cookies, NTP server 127\.0\.0\.1:$ntp_port" ||
  fail "NTS-KE line"
echo "$out" | grep -Eqx "sample 2: $sample  \[NTS authenticated\]" || fail "NTS sample line"
echo "PASSED"
