#!/bin/bash
# ntpdig (NTPsec) as a second, independent plain client of velkd. ntpdig only talks to port
# 123, so the test makes a network namespace of its own, brings its loopback up and runs velkd
# in serve-only mode on 127.0.0.1:123 inside it; nothing reaches the machine's own network.
#   ntpdig_client.sh VELKD
#
# On ntpdig's side: two queries answered, each reporting stratum 10, "no-leap", the server
# 127.0.0.1 and an offset of a few milliseconds at most, and nothing adjusted. On velkd's side:
# its listener on port 123 is logged, nothing is wrong in the log, and it stops cleanly.
# Skipped (exit 77) when this user may not create a network namespace.
set -u
velkd=$1

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/velkd.sh"

command -v ntpdig >/dev/null || interop_fail "ntpdig is missing: scripts/setup installs ntpsec-ntpdig"
command -v ip >/dev/null || interop_skip "no ip command (iproute2), so no network namespace"

interop_init interop_ntpdig
ns=velk-interop-$$
if ! ip netns add "$ns" 2>"$RUN/netns.err"; then
  interop_skip "cannot create a network namespace (needs root or CAP_SYS_ADMIN): $(cat "$RUN/netns.err")"
fi
INTEROP_NETNS=$ns
ip netns exec "$ns" ip link set lo up || interop_fail "cannot bring up loopback in $ns"

config=$RUN/riduzud.toml
{
  velkd_config serve-only 123
  printf '\n[local_clock]\nenabled = true\nstratum = 10\n'
} >"$config"
velkd_start "$velkd" "$config" 123
interop_wait_log "$VELKD_LOG" " INFO velkd::daemon: listening addr=127\.0\.0\.1:123$" 5 ||
  interop_fail "velkd did not log its listener on port 123"

out=$RUN/ntpdig.out
interop_show "$out"
for _ in 1 2; do
  ip netns exec "$ns" ntpdig -j -t 2 127.0.0.1 >>"$out" 2>&1 || interop_fail "ntpdig failed"
done
lines=$(grep -c '^{' "$out")
[ "$lines" = 2 ] || interop_fail "ntpdig printed $lines results, expected 2"
while read -r line; do
  field() { echo "$line" | sed -nE "s/.*\"$1\":\"?([^\",}]*)\"?.*/\\1/p"; }
  [ "$(field stratum)" = 10 ] || interop_fail "stratum $(field stratum): $line"
  [ "$(field leap)" = no-leap ] || interop_fail "leap $(field leap): $line"
  [ "$(field ip)" = 127.0.0.1 ] || interop_fail "server $(field ip): $line"
  [ "$(field adjusted)" = false ] || interop_fail "ntpdig adjusted something: $line"
  interop_abs_below "$(field offset)" 0.05 || interop_fail "offset $(field offset): $line"
done < <(grep '^{' "$out")

if [ -n "$(velkd_problems)" ]; then interop_fail "velkd logged a warning or an error"; fi
velkd_stop
cat "$out"
echo "PASSED"
