# Sourced by the tests that run the gateway through the unit that `-service install` writes,
# under a real systemd: systemd is booted as PID 1 in private pid, mount, network, uts, ipc
# and cgroup namespaces (nothing on the host is started, stopped or bound), with /var/lib,
# /run and /tmp on private tmpfs and the service user added to a private copy of
# /etc/passwd. Skips the test (exit 77) without root or namespaces.
#
# harness_boot GATEWAY_BINARY: boots it (files put below "$work/run" before are copied into
# its /run) and installs the unit; defines $work (removed at the end), in_ns (runs a command
# inside), fail (counts a failed check in $failures), $unit and wait_for.
set -uo pipefail
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -x /lib/systemd/systemd ] || skip "no systemd"
unshare --pid --fork --mount --net --cgroup --propagation private true 2>/dev/null ||
  skip "no namespaces"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmor-service-test.XXXXXX")
mkdir "$work/run"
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
in_ns() { nsenter --target "$ns_pid" --mount --pid --net --uts --ipc --cgroup "$@"; }
unit=Corvane-eDoklady-CZ
# wait_for STATE SECONDS: the unit reaches STATE within SECONDS.
wait_for() {
  local i
  for i in $(seq $(($2 * 10))); do
    [ "$(in_ns systemctl is-active $unit)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

harness_boot() {
  local gateway=$1
  cp /etc/passwd "$work/passwd"
  cp /etc/group "$work/group"
  grep -q '^corvane:' "$work/passwd" || echo 'corvane:x:64101:64101::/nonexistent:/usr/sbin/nologin' >>"$work/passwd"
  grep -q '^corvane:' "$work/group" || echo 'corvane:x:64101:' >>"$work/group"
  cat >"$work/boot" <<EOT
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/lib
mount -t proc proc /proc
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
cp -a "$work/run/." /run/
mkdir -p /run/systemd/system
printf '[Unit]\nDescription=gateway test\n' >/run/systemd/system/velmor-test.target
exec /lib/systemd/systemd --system --unit=velmor-test.target </dev/null >"$work/systemd.log" 2>&1
EOT
  unshare --pid --fork --mount --net --uts --ipc --cgroup --propagation private bash "$work/boot" &
  local unshare_pid=$! i
  for i in $(seq 100); do
    ns_pid=$(pgrep -P "$unshare_pid" -x systemd)
    [ -n "$ns_pid" ] && break
    sleep 0.1
  done
  [ -n "$ns_pid" ] || { cat "$work/systemd.log" >&2; echo "FAIL: systemd did not start" >&2; exit 1; }
  for i in $(seq 100); do
    in_ns systemctl is-system-running >/dev/null 2>&1 && break
    sleep 0.1
  done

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
}
