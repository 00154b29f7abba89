#!/usr/bin/env bash
# The audit trail under a flood, through the unit under a real systemd (systemd_harness.sh)
# whose journald has the stock rate limit (10,000 lines of one unit in 30 s): while 400
# desktops poll, 20,000 connections are refused at the TLS listener, each of which gRPC
# reports; then one verification. Its AUDIT lines must be in the journal and in the audit
# trail's own file.
# Usage: audit_flood_test.sh GATEWAY_BINARY AUDIT_FLOOD_BINARY. Skipped (exit 77) without
# root, namespaces or openssl.
gateway=$(realpath "$1")
flood=$(realpath "$2")
# shellcheck source=packaging/systemd_harness.sh
. "$(dirname "$0")/systemd_harness.sh"
command -v openssl >/dev/null || skip "no openssl"

# journald kept in memory and small: journald raises a unit's limit with the free space of
# the journal (up to 6 times on a large disk); below 2 MB the stock limit is what it says.
mkdir -p "$work/run/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\nRuntimeMaxUse=2M\nRateLimitIntervalSec=30s\nRateLimitBurst=10000\n' \
  >"$work/run/systemd/journald.conf.d/velmor-test.conf"
harness_boot "$gateway"

# TLS with a certificate of its own, and the specimen mode, so that a verification needs no
# eDoklady.
data=/var/lib/Velmor/Corvane-eDoklady-CZ
certs=/var/lib/Velmor/certs
in_ns mkdir -p -m 0750 $certs $data
in_ns openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
  -keyout $certs/server.key -out $certs/server.crt 2>/dev/null || fail "openssl req"
echo '{"eDoklady": {"certificateCommonName": "Velmor - SPECIMEN"}}' | in_ns tee $data/config.json >/dev/null
in_ns cp "$(dirname "$0")"/../Corvane-eDoklady-CZ/data/specimen*.png $data/
in_ns chown -R corvane:corvane $certs $data
in_ns systemctl start $unit || fail "systemctl start"
listening=
for _ in $(seq 100); do
  in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/50201' 2>/dev/null && { listening=1; break; }
  sleep 0.1
done
[ -n "$listening" ] || fail "the service does not listen"

transaction=$(in_ns "$flood" 50201 $certs/server.crt 400 20000) || fail "the flood or the verification failed"
in_ns journalctl --sync
journal=$(in_ns journalctl -u $unit -o cat --no-pager)
# has_lines WHERE TEXT: TEXT holds the verification's start and its state line.
has_lines() {
  grep -q "^AUDIT verification started .* client=\"audit-ws\" .* transaction=\"$transaction\"" <<<"$2" ||
    fail "the start of verification $transaction is not in the $1"
  grep -q '^AUDIT verification state .* client="audit-ws" ' <<<"$2" ||
    fail "the state line of verification $transaction is not in the $1"
}
has_lines journal "$journal"
has_lines "audit file" "$(in_ns cat $data/audit.log)"
[ "$(in_ns stat -c '%U %a' $data/audit.log)" = "corvane 640" ] ||
  fail "audit file: $(in_ns stat -c '%U %a' $data/audit.log)"
echo "journal: $(grep -c . <<<"$journal") lines of the unit"

if [ "$failures" -ne 0 ]; then
  grep -v '^GRPC-' <<<"$journal" | tail -20 >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "audit trail under a flood: all checks passed"
