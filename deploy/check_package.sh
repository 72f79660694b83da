#!/usr/bin/env bash
# Checks the Debian package ./dev package built: its files, a Depends that
# dpkg-shlibdeps derived from the linked libraries, a stripped binary,
# lintian without errors, a unit systemd accepts and whose exposure stays
# "OK". Usage: check_package.sh <riskd_*.deb>
set -uo pipefail
deb=$1
if [[ ! -f $deb ]]; then
  echo "no package at $deb: run ./dev package first" >&2
  exit 77  # skipped
fi
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for field in 'Package: riskd' 'Architecture: amd64' 'Section: net'; do
  grep -qx " $field" <<<"$info" || fail "control lacks '$field'"
done
# One versioned dependency per library riskd links: only dpkg-shlibdeps
# writes those, a hand-made list would not track the libraries.
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for library in libc6 librdkafka1 libsqlite3-0 libpq5 libssl3 libcurl4 libyaml-cpp0.7 \
               libprometheus-cpp-core1.0 libstdc++6; do
  [[ ", $depends" == *", $library (>= "* ]] || fail "Depends lacks $library (>= ...): $depends"
done
for file in ./usr/bin/riskd ./usr/lib/systemd/system/riskd.service ./usr/lib/sysusers.d/riskd.conf \
            ./etc/logrotate.d/riskd ./etc/default/riskd ./usr/share/riskd/prometheus/riskd-rules.yaml \
            ./usr/share/doc/riskd/copyright ./usr/share/doc/riskd/changelog.gz; do
  grep -qx -- "$file" <<<"$contents" || fail "package lacks $file"
done

dpkg-deb --raw-extract "$deb" "$work/root" || fail "dpkg-deb cannot extract"
for script in postinst prerm postrm; do
  [[ -x $work/root/DEBIAN/$script ]] || fail "no executable $script"
done
for conffile in /etc/default/riskd /etc/logrotate.d/riskd; do
  grep -qx "$conffile" "$work/root/DEBIAN/conffiles" || fail "$conffile is not a conffile"
done
binary=$work/root/usr/bin/riskd
readelf -S "$binary" | grep -Eq '\.(symtab|debug_info)' && fail "riskd is not stripped"
"$binary" --version >/dev/null || fail "the packaged riskd --version fails"

lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1)
echo "$lintian_out"
grep -q '^E: ' <<<"$lintian_out" && fail "lintian reports errors"

unit=$work/root/usr/lib/systemd/system/riskd.service
grep -qx 'ExecStart=/usr/bin/riskd' "$unit" || fail "the unit does not start /usr/bin/riskd"
# systemd-analyze checks that the program exists: the unit is verified as
# it would run the extracted binary. A line it ignores (an unknown key, a
# value it cannot parse) is only printed, with status 0: any output fails.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/riskd|ExecStart=$binary|" "$unit" >"$work/unit/riskd.service"
verify_out=$(systemd-analyze verify "$work/unit/riskd.service" 2>&1)
verify_status=$?
[[ $verify_status -eq 0 && -z $verify_out ]] || fail "systemd-analyze verify: $verify_out"
# 2.0 on systemd-analyze's scale of 0 to 10; "OK" runs to 4.9.
systemd-analyze security --offline=true --threshold=20 "$work/unit/riskd.service" | tail -1 ||
  fail "the unit's exposure is above 2.0"

exit $((failures > 0))
