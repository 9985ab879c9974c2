#!/usr/bin/env bash
# The Debian package, built from a given telvane executable: it builds, lintian finds no error
# or warning, it holds what an installed service needs, its maintainer scripts enable the
# service and keep the state until a purge, systemd accepts the unit and rates it 2.0 or
# better, and the settings file and manual page list every setting of the README.
#
#   tests/packaging/check_package.sh TELVANE_EXECUTABLE WORK_FOLDER [ARCH]
#
# ARCH is the executable's Debian architecture when it was cross-built (default: this machine's).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
executable=$1
work=$2
arch=${3:-$(dpkg --print-architecture)}
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"$top/packaging/build-deb.sh" --arch "$arch" --executable "$executable" --output "$work" || exit 1
deb=$(ls "$work"/telvane_*_"$arch".deb)
changes=$(ls "$work"/telvane_*.changes)

echo "== lintian"
lintian --info "$changes" 2>&1 | grep -v 'root privileges' | tee "$work/lintian.txt"
grep -E '^[EW]: ' "$work/lintian.txt" && fail "lintian reports errors or warnings"

echo "== contents"
dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents.txt"
for path in ./usr/sbin/telvane ./usr/sbin/telvane-passwd ./usr/share/man/man8/telvane-passwd.8.gz \
    ./lib/systemd/system/telvane.service \
    ./usr/lib/udev/rules.d/99-telvane-ftdi.rules ./usr/lib/sysusers.d/telvane.conf \
    ./etc/default/telvane ./usr/share/man/man8/telvane.8.gz \
    ./usr/share/doc/telvane/copyright ./usr/share/doc/telvane/changelog.gz; do
    grep -qxF "$path" "$work/contents.txt" || fail "$path is not in the package"
done
control=$work/control
dpkg-deb --control "$deb" "$control"
grep -qxF /etc/default/telvane "$control/conffiles" || fail "/etc/default/telvane is no conffile"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6 libboost-thread libftdi1 libsystemd0; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
grep -q "systemd-sysusers.* telvane.conf" "$control/postinst" || fail "postinst creates no user"
grep -q "deb-systemd-helper enable 'telvane.service'" "$control/postinst" ||
    fail "postinst does not enable the service"
grep -q "deb-systemd-invoke \$_dh_action 'telvane.service'" "$control/postinst" ||
    fail "postinst does not start the service"
awk '/"\$1" = "purge"/,/fi/' "$control/postrm" | grep -q "rm -rf /var/lib/telvane" ||
    fail "postrm does not remove the state on purge"
grep -q "/var/lib/telvane" "$control/postinst" "$control/prerm" &&
    fail "the state is touched outside a purge"

echo "== unit"
root=$work/root
dpkg-deb --extract "$deb" "$root"
unit=$root/lib/systemd/system/telvane.service
# verify runs the executable's and the manual page's checks on this machine's paths: the unit
# is checked with ExecStart and MANPATH pointing into the extracted package.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/sbin/telvane|ExecStart=$root/usr/sbin/telvane|" "$unit" >"$work/unit/telvane.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/telvane.service" >"$work/verify.txt" 2>&1
status=$?
cat "$work/verify.txt"
((status == 0)) && [[ ! -s $work/verify.txt ]] || fail "systemd-analyze verify finds fault with the unit"
systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
    fail "exposure above 2.0: $(tail -n 1 "$work/security.txt")"
tail -n 1 "$work/security.txt"

echo "== settings"
default=$root/etc/default/telvane
grep -vE '^(#.*)?$' "$default" && fail "/etc/default/telvane sets something"
man=$(zcat "$root/usr/share/man/man8/telvane.8.gz")
# Every setting named in the first column of the README's table.
for setting in $(grep -E '^\| `TELVANE_' "$top/README.md" | cut -d'|' -f2 | grep -oE 'TELVANE_[A-Z_]+'); do
    grep -q "^#$setting=" "$default" || fail "/etc/default/telvane does not list $setting"
    [[ $man == *"$setting"* ]] || fail "telvane(8) does not describe $setting"
done

if ((failures > 0)); then
    echo "$failures failed"
    exit 1
fi
echo "the package holds"
