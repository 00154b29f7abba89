#!/usr/bin/env bash
# Runs the gateway through the unit that `-service install` writes, under a real systemd
# (systemd_harness.sh). Checks that `systemctl start` returns once the service answers, that
# it serves as its user from its data folder and answers -health, is restarted 5 s after a
# crash and after a failed start, that a frozen service is ended by the watchdog and
# restarted, and that `systemctl stop` stays a stop.
# Usage: service_test.sh GATEWAY_BINARY. Skipped (exit 77) without root or namespaces.
gateway=$(realpath "$1")
# shellcheck source=packaging/systemd_harness.sh
. "$(dirname "$0")/systemd_harness.sh"
command -v curl >/dev/null || skip "no curl"
printf '\0\0\0\0\0' >"$work/empty-request"
main_pid() { in_ns systemctl show -p MainPID --value $unit; }
get_status() {
  in_ns curl -sS --max-time 5 --http2-prior-knowledge -H 'content-type: application/grpc' \
    -H 'te: trailers' --data-binary "@$work/empty-request" http://127.0.0.1:50201/Info/GetStatus
}
serving() {
  local i
  for i in $(seq 50); do
    get_status 2>/dev/null | grep -a 'Service is ready' >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

harness_boot "$gateway"
in_ns systemctl start $unit || fail "systemctl start"
# Type=notify: the start returns only once the gateway listens, so the first call answers.
get_status 2>/dev/null | grep -a 'Service is ready' >/dev/null ||
  fail "systemctl start returned before the service answered"
serving || fail "the service does not answer Info/GetStatus"
health() { in_ns env CORVANE_DATA_DIR=/var/lib/Velmor/$unit "$gateway" -health 2>/dev/null; }
# Without an eDoklady certificate it cannot verify anyone: NOT SERVING. In the specimen mode
# it can.
[ "$(health)" = "NOT SERVING: 127.0.0.1:50201: NOT_SERVING" ] ||
  fail "-health without an eDoklady certificate: $(health)"
in_ns sed -i 's/"certificateCommonName": ""/"certificateCommonName": "Velmor - SPECIMEN"/' \
  /var/lib/Velmor/$unit/config.json
in_ns systemctl restart $unit
[ "$(health)" = SERVING ] || fail "-health does not say SERVING: $(health)"
pid=$(main_pid)
if [ -z "$pid" ] || [ "$pid" -le 1 ]; then
  echo "FAIL: the service does not run" >&2
  exit 1
fi
[ "$(in_ns ps -o user= -p "$pid")" = corvane ] || fail "the service does not run as corvane"
data=/var/lib/Velmor/Corvane-eDoklady-CZ
[ "$(in_ns stat -c '%U %a' $data)" = "corvane 750" ] ||
  fail "data folder: $(in_ns stat -c '%U %a' $data)"
in_ns test -f $data/config.json -a -f $data/system.db || fail "no config.json or system.db"
exposure=$(in_ns systemd-analyze security $unit --no-pager 2>/dev/null | sed -n 's/.*exposure level for .*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"

# A crash by a signal: started again 5 s after the process ended (systemd's own time
# stamps, so that a slow machine cannot blur the interval).
in_ns kill -SEGV "$pid"
wait_for activating 10 || fail "after SIGSEGV the unit is $(in_ns systemctl is-active $unit), not waiting to restart"
exited=$(in_ns systemctl show -p ExecMainExitTimestampMonotonic --value $unit)
wait_for active 15 && serving || fail "not serving again after SIGSEGV"
started=$(in_ns systemctl show -p ExecMainStartTimestampMonotonic --value $unit)
[ "$((started - exited))" -ge 4900000 ] ||
  fail "restarted $(((started - exited) / 1000)) ms after the crash, not 5 s"
[ "$(main_pid)" != "$pid" ] || fail "the crashed process still runs"

# A failed start (exit code 1): tried again every 5 s until it succeeds.
in_ns cp $data/config.json "$work/config.json"
in_ns sh -c "echo '{broken' > $data/config.json"
in_ns systemctl restart $unit
sleep 1
restarts=$(in_ns systemctl show -p NRestarts --value $unit)
in_ns cp "$work/config.json" $data/config.json
wait_for active 7 && serving || fail "not serving again after a failed start"
[ "$(in_ns systemctl show -p NRestarts --value $unit)" -gt "$restarts" ] ||
  fail "a failed start was not restarted"

# A frozen gateway (SIGSTOP) no longer feeds the watchdog: systemd ends it and starts it
# again. The watchdog interval is shortened here so that the test stays short.
printf '[Service]\nWatchdogSec=2\nTimeoutAbortSec=2\n' |
  in_ns tee /run/systemd/system/$unit.service.d/watchdog.conf >/dev/null
in_ns systemctl daemon-reload
in_ns systemctl restart $unit
serving || fail "not serving after the restart with a short watchdog"
# Fed for a while longer than the interval: the self-check keeps a healthy gateway alive.
pid=$(main_pid)
sleep 3
[ "$(main_pid)" = "$pid" ] || fail "the watchdog ended a gateway that answers"
restarts=$(in_ns systemctl show -p NRestarts --value $unit)
in_ns kill -STOP "$pid"
wait_for activating 10 || fail "a frozen gateway was not ended by the watchdog"
wait_for active 15 && serving || fail "not serving again after the watchdog ended it"
[ "$(main_pid)" != "$pid" ] || fail "the frozen process still runs"
[ "$(in_ns systemctl show -p NRestarts --value $unit)" -gt "$restarts" ] ||
  fail "the frozen gateway was not restarted"
logged_watchdog() {
  local i
  for i in $(seq 50); do
    in_ns journalctl -u $unit --no-pager | grep 'Watchdog timeout' >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
logged_watchdog || fail "systemd did not log a watchdog timeout"

# A stop stays a stop, and -health then says so.
in_ns systemctl stop $unit
sleep 6
[ "$(in_ns systemctl is-active $unit)" = inactive ] ||
  fail "after systemctl stop the unit is $(in_ns systemctl is-active $unit)"
health >/dev/null && fail "-health succeeds while the service is stopped"

if [ "$failures" -ne 0 ]; then
  in_ns journalctl -u $unit --no-pager | tail -40 >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "gateway through systemd: all checks passed"
