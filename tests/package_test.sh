#!/usr/bin/env bash
# makes the .deb from a build folder and checks what it holds and needs
# usage: package_test.sh BUILD-DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$work/cubesaver_${version}_$(dpkg --print-architecture).deb
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
doc=usr/share/doc/cubesaver
man=./usr/share/man/man6/cubesaver.6.gz
[ "$files" = "./usr/bin/cubesaver ./$doc/README.md ./$doc/changelog.gz ./$doc/copyright $man " ] ||
    fail "files are: $files"
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Version) $(field Section)" == "$version x11" && $(field Recommends) == *xautolock* &&
    $(field Depends) =~ (^|, )liballegro4\.4\ \( ]] || fail "fields:"$'\n'"$(dpkg-deb -f "$deb")"

# the packaged files themselves: the manual says its version in 80 columns,
# the binary runs, the changelog's first entry is this version
dpkg-deb --extract "$deb" "$work/root"
page=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man6/cubesaver.6.gz" 2>/dev/null)
grep -q "cubesaver $version" <<<"$page" && awk 'length > 80 {exit 1}' <<<"$page" ||
    fail "manual page lacks the version or is wider than 80 columns"
status=0
message=$(env -u DISPLAY "$work/root/usr/bin/cubesaver" 2>&1) || status=$?
[ "$status" -eq 1 ] && [[ $message == "cubesaver: cannot "* ]] ||
    fail "with no display: status $status, said: $message"
zcat "$work/root/$doc/changelog.gz" | head -n 1 | grep -q "^cubesaver ($version)" ||
    fail "the changelog's first entry is not $version"

# Debian's own checker, pedantic, finds no error and no warning (manual page
# warnings among them)
status=0
report=$(lintian -EvIL +pedantic --fail-on error,warning "$deb" 2>&1 |
    { grep -v 'running with root privileges' || true; }) || status=$?
[ "$status" -eq 0 ] && ! grep -Eq '^[EW]: ' <<<"$report" || fail "lintian:"$'\n'"$report"
echo "package ok: $(basename "$deb"), Depends: $(field Depends); lintian: ${report:-silent}"
