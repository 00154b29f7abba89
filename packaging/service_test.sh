#!/usr/bin/env bash
# Runs the gateway through the unit that `-service install` writes, under a real systemd:
# systemd is booted as PID 1 in private pid, mount, network, uts, ipc and cgroup
# namespaces (nothing on the host is started, stopped or bound), with /var/lib, /run and
# /tmp on private tmpfs and the service user added to a private copy of /etc/passwd.
# Checks that `systemctl start` returns once the service answers, that it serves as its
# user from its data folder and answers -health, is restarted 5 s after a crash and after a
# failed start, that a frozen service is ended by the watchdog and restarted, and that
# `systemctl stop` stays a stop.
# Usage: service_test.sh GATEWAY_BINARY. Skipped (exit 77) without root or namespaces.
set -uo pipefail
gateway=$(realpath "$1")
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -x /lib/systemd/systemd ] || skip "no systemd"
command -v curl >/dev/null || skip "no curl"
unshare --pid --fork --mount --net --cgroup --propagation private true 2>/dev/null ||
  skip "no namespaces"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmor-service-test.XXXXXX")
ns_pid=
cleanup() {
  [ -z "$ns_pid" ] || kill -KILL "$ns_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
grep -q '^corvane:' "$work/passwd" || echo 'corvane:x:64101:64101::/nonexistent:/usr/sbin/nologin' >>"$work/passwd"
grep -q '^corvane:' "$work/group" || echo 'corvane:x:64101:' >>"$work/group"
printf '\0\0\0\0\0' >"$work/empty-request"
cat >"$work/boot" <<EOT
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/lib
mount -t proc proc /proc
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
mkdir -p /run/systemd/system
printf '[Unit]\nDescription=gateway test\n' >/run/systemd/system/velmor-test.target
exec /lib/systemd/systemd --system --unit=velmor-test.target </dev/null >"$work/systemd.log" 2>&1
EOT
unshare --pid --fork --mount --net --uts --ipc --cgroup --propagation private bash "$work/boot" &
unshare_pid=$!
for _ in $(seq 100); do
  ns_pid=$(pgrep -P "$unshare_pid" -x systemd)
  [ -n "$ns_pid" ] && break
  sleep 0.1
done
[ -n "$ns_pid" ] || { cat "$work/systemd.log" >&2; echo "FAIL: systemd did not start" >&2; exit 1; }
in_ns() { nsenter --target "$ns_pid" --mount --pid --net --uts --ipc --cgroup "$@"; }
for _ in $(seq 100); do
  in_ns systemctl is-system-running >/dev/null 2>&1 && break
  sleep 0.1
done

unit=Corvane-eDoklady-CZ
main_pid() { in_ns systemctl show -p MainPID --value $unit; }
# wait_for STATE SECONDS: the unit reaches STATE within SECONDS.
wait_for() {
  local i
  for i in $(seq $(($2 * 10))); do
    [ "$(in_ns systemctl is-active $unit)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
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

# The unit exactly as `-service install` writes it; systemctl only reloads here, so that
# nothing is enabled on the host.
in_ns env CORVANE_SYSTEMD_UNIT_DIR=/run/systemd/system CORVANE_SYSTEMCTL=/bin/true \
  "$gateway" -service install || fail "-service install"
# A sanitizer build's leak check needs ptrace, which the unit's system-call filter forbids:
# its report at the end would turn every clean stop into a failure. (grep reads all of
# ldd's output: with pipefail, `grep -q` could end ldd by SIGPIPE and fail the test.)
in_ns mkdir -p /run/systemd/system/$unit.service.d
if ldd "$gateway" | grep libasan >/dev/null; then
  printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' |
    in_ns tee /run/systemd/system/$unit.service.d/sanitizer.conf >/dev/null
fi
in_ns systemctl daemon-reload
in_ns systemctl start $unit || fail "systemctl start"
# Type=notify: the start returns only once the gateway listens, so the first call answers.
get_status 2>/dev/null | grep -a 'Service is ready' >/dev/null ||
  fail "systemctl start returned before the service answered"
serving || fail "the service does not answer Info/GetStatus"
health() { in_ns env CORVANE_DATA_DIR=/var/lib/Velmor/$unit "$gateway" -health 2>/dev/null; }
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
