#!/usr/bin/env bash
# Builds the Debian packages from a built tree and checks what they install: paths, owners
# and modes, the control fields, the maintainer scripts, the systemd unit, the menu and
# autostart entries, and that every program reports the package version.
# Usage: package_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_eq WHAT GOT WANT
expect_eq() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }
# expect_line WHAT FILE LINE: FILE holds LINE as a whole line.
expect_line() { grep -qxF -- "$3" "$2" || fail "$1: no line '$3' in $2"; }

# gzip keeps the test quick; the packages themselves use xz.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi

packages=(corvane-edoklady-cz velmor-tools)
[ -f "$build/Mirvex/shell/Mirvex" ] && packages+=(mirvex)
for p in "${packages[@]}"; do
  deb="$work/out/${p}_${version}_amd64.deb"
  if [ ! -f "$deb" ]; then
    fail "no package $deb"
    continue
  fi
  dpkg-deb -x "$deb" "$work/$p"
  dpkg-deb -e "$deb" "$work/$p.control"
  dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/$p.list"
  expect_eq "$p version" "$(dpkg-deb -f "$deb" Version)" "$version"
  expect_eq "$p architecture" "$(dpkg-deb -f "$deb" Architecture)" "amd64"
  # Everything belongs to root; only the package's own folders are touched.
  not_root=$(awk '$2 != "root/root"' "$work/$p.list")
  [ -z "$not_root" ] || fail "$p: files not owned by root: $not_root"
  outside=$(grep -Ev ' \./($|usr/$|usr/(bin|sbin|share)/|usr/lib/$|usr/lib/velmor-tools/|lib/$|lib/systemd/|etc/$|etc/xdg/)' "$work/$p.list")
  [ -z "$outside" ] || fail "$p: files outside the package's folders: $outside"
  for f in copyright changelog.gz; do
    grep -qxF -- "-rw-r--r-- root/root ./usr/share/doc/$p/$f" "$work/$p.list" ||
      fail "$p: no /usr/share/doc/$p/$f with mode 0644"
  done
  # Maintainer scripts: executable, valid shell, stopping at the first error.
  for s in preinst postinst prerm postrm; do
    f="$work/$p.control/$s"
    [ -e "$f" ] || continue
    expect_eq "$p $s mode" "$(stat -c %a "$f")" 755
    sh -n "$f" || fail "$p $s: not valid shell"
    grep -qx 'set -e' "$f" || fail "$p $s: no 'set -e'"
  done
done

# expect_files PACKAGE MODE PATH...: the package installs each PATH with MODE.
expect_files() {
  local p=$1 mode=$2
  shift 2
  for path in "$@"; do
    grep -qxF -- "$mode root/root .$path" "$work/$p.list" || fail "$p: no $path with mode $mode"
  done
}

# --- the gateway
g=corvane-edoklady-cz
expect_files $g -rwxr-xr-x /usr/sbin/Corvane-eDoklady-CZ
expect_files $g -rw-r--r-- /lib/systemd/system/Corvane-eDoklady-CZ.service \
  /usr/share/man/man8/Corvane-eDoklady-CZ.8.gz \
  /usr/share/corvane-edoklady-cz/translateNationality.json \
  /usr/share/corvane-edoklady-cz/translateSex.json \
  /usr/share/corvane-edoklady-cz/specimenPortrait-eDoklady-CZ.png \
  /usr/share/corvane-edoklady-cz/specimenSignature-eDoklady-CZ.png \
  /usr/share/doc/$g/examples/keepalived.conf /usr/share/doc/$g/examples/corvane-alerts.yml \
  /usr/share/doc/$g/examples/corvane-dashboard.json \
  /usr/share/doc/$g/examples/corvane-provisioning.yml
case "$(dpkg-deb -f "$work/out/${g}_${version}_amd64.deb" Depends)" in
  *adduser*) ;;
  *) fail "$g: postinst runs adduser, but the package does not depend on it" ;;
esac
unit="$work/$g/lib/systemd/system/Corvane-eDoklady-CZ.service"
expect_line "unit" "$unit" "TasksMax=512"
expect_line "unit" "$unit" "MemoryMax=512M"
expect_line "unit" "$unit" 'ExecStart="/usr/sbin/Corvane-eDoklady-CZ"'
expect_line "unit" "$unit" "Documentation=man:Corvane-eDoklady-CZ(8)"
expect_line "unit" "$unit" "Restart=on-failure"
expect_line "unit" "$unit" "RestartSec=5"
expect_line "unit" "$unit" "Type=notify"
expect_line "unit" "$unit" "WatchdogSec=30"
expect_line "unit" "$unit" "WantedBy=multi-user.target"
grep -q '^SuccessExitStatus=' "$unit" && fail "unit: SuccessExitStatus keeps failures from restarting"
# The unit's user and data folder are the ones postinst makes.
user=$(sed -n 's/^User=//p' "$unit")
state=$(sed -n 's/^StateDirectory=//p' "$unit")
expect_eq "unit StateDirectory" "$state" "Velmor/Corvane-eDoklady-CZ"
postinst="$work/$g.control/postinst"
expect_line "postinst" "$postinst" "user=$user"
expect_line "postinst" "$postinst" "data=\$root/Corvane-eDoklady-CZ"
expect_line "postinst" "$postinst" "root=/var/lib/Velmor"
expect_line "postinst" "$postinst" "shipped=/usr/share/corvane-edoklady-cz"
for f in "$work/$g"/usr/share/corvane-edoklady-cz/*; do
  grep -qF "$(basename "$f")" "$postinst" || fail "postinst does not copy $(basename "$f")"
done
grep -q "rm -rf \"\$root/Corvane-eDoklady-CZ\"" "$work/$g.control/postrm" ||
  fail "postrm: purge does not remove the data folder"
if command -v systemd-analyze >/dev/null; then
  # Offline the sandbox is judged from the unit alone: 2.5 or less is "OK" (from 9.6).
  systemd-analyze security --offline=yes --threshold=25 "$unit" >"$work/security.txt" 2>&1 ||
    fail "unit exposure above 2.5: $(tail -1 "$work/security.txt")"
fi

# --- the console tools and the version every program reports
t=velmor-tools
expect_files $t -rwxr-xr-x /usr/bin/Selvig /usr/bin/Mirvex-Updater
expect_files $t -rw-r--r-- /usr/share/man/man1/Selvig.1.gz /usr/share/man/man1/Mirvex-Updater.1.gz \
  /lib/systemd/system/velmor-crl.service /lib/systemd/system/velmor-crl.timer
expect_files $t -rwxr-xr-x /usr/lib/velmor-tools/crl-copy /usr/lib/velmor-tools/crl-receive
# The timer's unit runs the programs the package installs, and is enabled at installation.
for f in /usr/bin/Selvig /usr/lib/velmor-tools/crl-copy; do
  grep -qF "$f" "$work/$t/lib/systemd/system/velmor-crl.service" ||
    fail "velmor-crl.service does not run $f"
done
grep -qF "enable 'velmor-crl.timer'" "$work/$t.control/postinst" ||
  fail "tools postinst: the renewal timer is not enabled"
case "$(dpkg-deb -f "$work/out/${t}_${version}_amd64.deb" Depends)" in
  *openssl*) ;;
  *) fail "$t: crl-receive runs openssl, but the package does not depend on it" ;;
esac
expect_eq "gateway --version" "$("$work/$g/usr/sbin/Corvane-eDoklady-CZ" --version)" \
  "Corvane-eDoklady-CZ $version"
expect_eq "Selvig --version" "$("$work/$t/usr/bin/Selvig" --version)" "Selvig $version"
expect_eq "Mirvex-Updater --version" "$("$work/$t/usr/bin/Mirvex-Updater" --version)" \
  "Mirvex-Updater $version"

# The manual pages name every command and setting an administrator meets.
for w in site-ca move-ca workstation administrator health server revoke crl list velmor-crl.timer; do
  zcat "$work/$t/usr/share/man/man1/Selvig.1.gz" | sed 's/\\-/-/g' | grep -F -- "$w" >/dev/null ||
    fail "man Selvig does not name $w"
done
for w in -health-cert -backup /etc/velmor/health.crt; do
  zcat "$work/$g/usr/share/man/man8/Corvane-eDoklady-CZ.8.gz" | sed 's/\\-/-/g' |
    grep -F -- "$w" >/dev/null || fail "man Corvane-eDoklady-CZ does not name $w"
done
# Every key of config.json heads its own paragraph (the line after .TP names it).
tags=$(zcat "$work/$g/usr/share/man/man8/Corvane-eDoklady-CZ.8.gz" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }')
for key in grpcServerAddress grpcServerPort eDoklady.certificateCommonName \
  eDoklady.virtualServicePrefix clientCAFile administrators clientCRLFile healthCertFile \
  healthIgnoresEDoklady allowUnauthenticated metricsAddress maxConnections maxConnectionsPerPeer; do
  grep -qw -- "$key" <<<"$tags" || fail "man Corvane-eDoklady-CZ has no paragraph for $key"
done
# The pages render without a warning of man's formatter.
for page in "$work/$g"/usr/share/man/man*/*.gz "$work/$t"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
done

# --- the desktop application
if [[ " ${packages[*]} " == *" mirvex "* ]]; then
  m=mirvex
  expect_files $m -rwxr-xr-x /usr/bin/Mirvex
  expect_eq "Mirvex --version" "$("$work/$m/usr/bin/Mirvex" --version)" "Mirvex $version"
  expect_files $m -rw-r--r-- /usr/share/applications/mirvex.desktop \
    /etc/xdg/autostart/mirvex.desktop /usr/share/icons/hicolor/256x256/apps/mirvex.png \
    /usr/share/icons/hicolor/32x32/apps/mirvex.png /usr/share/mirvex/templateQR.tmpl \
    /usr/share/mirvex/epdDefault.png /usr/share/mirvex/examples/templateAPI.tmpl \
    /usr/share/mirvex/examples/templateFile.tmpl /usr/share/man/man1/Mirvex.1.gz
  expect_line "conffiles" "$work/$m.control/conffiles" "/etc/xdg/autostart/mirvex.desktop"
  for d in usr/share/applications/mirvex.desktop etc/xdg/autostart/mirvex.desktop; do
    entry="$work/$m/$d"
    expect_line "$d" "$entry" "Exec=Mirvex"
    expect_line "$d" "$entry" "Icon=mirvex"
    expect_line "$d" "$entry" "Name=Velmor - Mirvex"
    if command -v desktop-file-validate >/dev/null; then
      desktop-file-validate "$entry" || fail "$d: desktop-file-validate"
    fi
  done
  expect_line "autostart" "$work/$m/etc/xdg/autostart/mirvex.desktop" "NoDisplay=true"
  # The PNG header's width and height match the icon folder.
  for s in 256 32; do
    png="$work/$m/usr/share/icons/hicolor/${s}x${s}/apps/mirvex.png"
    expect_eq "icon ${s}x${s}" "$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')" \
      "${s}x${s}"
  done
  # Every user of the workstation writes the shared data folder; none replaces another's file.
  grep -qE '^\s*install -d -m 1777 "\$data"$' "$work/$m.control/postinst" ||
    fail "desktop postinst: the data folder is not made writable for every user with the sticky bit"
  # The export templates are shipped into it as root's: nobody else can plant their own.
  grep -qE 'for f in .*examples/templateAPI\.tmpl examples/templateFile\.tmpl' \
    "$work/$m.control/postinst" ||
    fail "desktop postinst: the export templates are not installed into the data folder"
  grep -q "Depends:.*fonts-dejavu-core" "$work/$m.control/control" ||
    fail "mirvex: the display font's package is not a dependency"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages ${packages[*]}: all checks passed"
