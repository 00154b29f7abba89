#!/usr/bin/env bash
# The packaged renewal of the site CA's revocation list under a real systemd
# (systemd_harness.sh): velmor-crl.service signs the list anew and copies it to the standby
# hosts of /etc/velmor/crl-peers through their forced command crl-receive; a peer that does
# not take it fails the service; velmor-crl.timer runs it daily.
# Usage: crl_timer_test.sh GATEWAY_BINARY SELVIG_BINARY. Skipped (exit 77) without root or
# namespaces.
gateway=$(realpath "$1")
selvig=$(realpath "$2")
tools=$(cd "$(dirname "$0")/tools" && pwd)
# shellcheck source=packaging/systemd_harness.sh
. "$(dirname "$0")/systemd_harness.sh"
command -v openssl >/dev/null || skip "no openssl"

# The units as packaged, with the programs where this build has them; "ssh" to a peer runs
# its forced command on a folder of this machine (peer-ok) or fails (peer-down).
sed "s|/usr/bin/Selvig|$selvig|; s|/usr/lib/velmor-tools/crl-copy|$tools/crl-copy|" \
  "$tools/velmor-crl.service" >"$work/run/velmor-crl.service"
cp "$tools/velmor-crl.timer" "$work/run/velmor-crl.timer"
cat >"$work/run/fake-ssh" <<EOT
#!/bin/sh
for last; do :; done
for a; do case "\$a" in peer-ok) exec $tools/crl-receive /var/lib/peer/certs ;; peer-down) exit 255 ;; esac; done
exit 2
EOT
chmod 755 "$work/run/fake-ssh"
harness_boot "$gateway"
in_ns sh -c 'mv /run/velmor-crl.service /run/velmor-crl.timer /run/systemd/system/'
in_ns mkdir -p /run/systemd/system/velmor-crl.service.d
printf '[Service]\nEnvironment=CRL_PEERS=/run/peers CRL_SSH=/run/fake-ssh\n' |
  in_ns tee /run/systemd/system/velmor-crl.service.d/test.conf >/dev/null
if ldd "$selvig" | grep libasan >/dev/null; then
  printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' |
    in_ns tee /run/systemd/system/velmor-crl.service.d/sanitizer.conf >/dev/null
fi
in_ns systemctl daemon-reload

# Without the site CA on this host the service has nothing to do and does not fail.
in_ns systemctl start velmor-crl.service || fail "the service failed on a host without the CA"
in_ns test -e /var/lib/Velmor/certs/site-ca.crl && fail "a list was made without the CA"

# The CA host: a workstation issued and revoked by name; the standby has the CA's
# certificate (copied once at set-up) and an older list.
in_ns mkdir -p /var/lib/Velmor /var/lib/peer/certs
in_ns "$selvig" site-ca >/dev/null || fail "Selvig site-ca"
in_ns mkdir -p /run/issued
in_ns "$selvig" workstation ws-gone /run/issued >/dev/null || fail "Selvig workstation"
in_ns "$selvig" crl >/dev/null || fail "Selvig crl"
in_ns cp /var/lib/Velmor/certs/site-ca.crt /var/lib/Velmor/certs/site-ca.crl /var/lib/peer/certs/
in_ns cp /var/lib/peer/certs/site-ca.crl /run/older.crl
sleep 1 # the lists' times count in seconds: the next one is signed later
in_ns "$selvig" revoke ws-gone >/dev/null || fail "Selvig revoke ws-gone"
serial=$(in_ns openssl x509 -noout -serial -in /run/issued/workstation-ws-gone.crt | cut -d= -f2)
revoked_at_peer() { in_ns openssl crl -noout -text -in /var/lib/peer/certs/site-ca.crl | grep "Serial Number: $serial" >/dev/null; }
revoked_at_peer && fail "the standby had the revocation before any copy"

echo 'peer-ok' | in_ns tee /run/peers >/dev/null
in_ns systemctl start velmor-crl.service || fail "velmor-crl.service failed: $(in_ns journalctl -u velmor-crl --no-pager | tail -5)"
revoked_at_peer || fail "the standby's list does not withdraw the revoked workstation"
[ "$(in_ns stat -c %a /var/lib/peer/certs/site-ca.crl)" = 644 ] || fail "the standby's list is not 0644"
in_ns cmp -s /var/lib/Velmor/certs/site-ca.crl /var/lib/peer/certs/site-ca.crl ||
  fail "the standby's list is not the one just signed"

# An older list of the CA, from before the revocation, does not replace the newer one.
in_ns sh -c "$tools/crl-receive /var/lib/peer/certs </run/older.crl" 2>/dev/null &&
  fail "crl-receive took a list older than the one in place"
revoked_at_peer || fail "an older list brought the revoked workstation back at the standby"

# A list the CA did not sign is not put in place at the standby.
in_ns sh -c 'cp /var/lib/peer/certs/site-ca.crl /run/before; mkdir -p /run/o/Velmor'
in_ns env ProgramData=/run/o "$selvig" site-ca >/dev/null
in_ns env ProgramData=/run/o "$selvig" crl >/dev/null
in_ns sh -c "$tools/crl-receive /var/lib/peer/certs </run/o/Velmor/certs/site-ca.crl" 2>/dev/null &&
  fail "crl-receive took a list of another CA"
in_ns cmp -s /run/before /var/lib/peer/certs/site-ca.crl || fail "a refused list replaced the standby's"

# A flood in place of a list: at most 4 MiB of it is ever written, nothing is left behind and
# the standby's list stays.
in_ns sh -c "head -c 64M /dev/zero | $tools/crl-receive /var/lib/peer/certs" 2>/dev/null &&
  fail "crl-receive took 64 MiB of zeros"
in_ns sh -c 'ls -a /var/lib/peer/certs' | grep -F '.site-ca.crl.' >/dev/null &&
  fail "crl-receive left its temporary file behind"
in_ns cmp -s /run/before /var/lib/peer/certs/site-ca.crl || fail "a flood replaced the standby's list"
# While it arrives, the temporary file never grows past the bound.
in_ns sh -c "(head -c 6M /dev/zero; sleep 2) | $tools/crl-receive /var/lib/peer/certs" 2>/dev/null &
flood=$!
sleep 1
largest=$(in_ns sh -c 'stat -c %s /var/lib/peer/certs/.site-ca.crl.* 2>/dev/null' | sort -n | tail -1)
[ "${largest:-0}" -le 4194304 ] || fail "crl-receive wrote $largest bytes of a flood"
wait "$flood"

# A standby that cannot be reached fails the service (systemctl --failed shows it).
printf 'peer-ok\n# a comment\npeer-down\n' | in_ns tee /run/peers >/dev/null
in_ns systemctl start velmor-crl.service 2>/dev/null && fail "an unreachable standby went unnoticed"
in_ns journalctl -u velmor-crl --no-pager | grep "not copied to: peer-down" >/dev/null ||
  fail "the journal does not name the unreachable standby"

# The timer: started, it plans the next renewal within a day and an hour.
in_ns systemctl start velmor-crl.timer || fail "velmor-crl.timer does not start"
next=$(in_ns systemctl show -p NextElapseUSecRealtime --value velmor-crl.timer)
now=$(in_ns date +%s)
when=$(in_ns date -d "$next" +%s 2>/dev/null || echo 0)
[ "$when" -gt "$now" ] && [ "$((when - now))" -le $((25 * 3600)) ] ||
  fail "the timer's next run is '$next'"

if [ "$failures" -ne 0 ]; then
  in_ns journalctl -u velmor-crl --no-pager | tail -20 >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "revocation list renewal through systemd: all checks passed"
