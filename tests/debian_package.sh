#!/usr/bin/env bash
# The Debian package, the one way it is made: from the source package
# (debian/), the way Debian builds packages, dpkg-buildpackage with
# debhelper, running the project's own tests at build time. The package
# must hold the program, the manual page and the documentation, lintian must
# report nothing on it, at the info level too, it must depend on the shared
# libraries its program needs and no more, and its program must carry every
# hardening flag hardening-check looks for.
# Everything is built in a copy in a temp folder: dpkg-buildpackage writes
# into the checkout (obj-*, debian/) and its packages into the folder above.
# Usage: debian_package.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "debian_package.sh: $*" >&2; exit 1; }

# A copy of the project's files (tracked, or not ignored), as a source
# package would unpack, built there; the package lands beside it.
mkdir "$scratch/quorvel"
(cd "$source_dir" && git ls-files -co --exclude-standard -z | tar -c --null -T - -f -) |
  tar -x -C "$scratch/quorvel"
(cd "$scratch/quorvel" && dpkg-buildpackage -us -uc -b >"$scratch/build.log" 2>&1) ||
  { tail -50 "$scratch/build.log" >&2; fail "dpkg-buildpackage -us -uc -b failed"; }
grep -q 'ctest --output-on-failure' "$scratch/build.log" ||
  fail "the package build ran no tests"
echo "debian_package.sh: at build time, $(grep -E 'tests passed' "$scratch/build.log")"
deb=$(ls "$scratch"/quorvel_*_amd64.deb)

dpkg-deb -x "$deb" "$scratch/installed"
program=$scratch/installed/usr/bin/Quorvel

# What it holds.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/Quorvel usr/share/man/man1/Quorvel.1.gz usr/share/doc/quorvel/README.md \
         usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz; do
  grep -qx "./$f" <<<"$contents" || fail "$deb lacks /$f"
done
zcat "$scratch/installed/usr/share/man/man1/Quorvel.1.gz" | cmp -s - "$source_dir/man/Quorvel.1" ||
  fail "the packaged manual page is not man/Quorvel.1"
zcat "$scratch/installed/usr/share/doc/quorvel/changelog.gz" |
  cmp -s - "$source_dir/debian/changelog" || fail "the packaged changelog is not debian/changelog"

# lintian, with nothing to say at any level down to info.
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --fail-on error,warning,info --display-info --tag-display-limit 0 "$deb" ||
  fail "lintian reports on $deb"

# The dependencies are those of the program's shared libraries, and no more.
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(objdump -p "$program" | awk '/NEEDED/ {print $2}')
grep -q '^libc6 (>= ' <<<"$depends" || fail "$deb depends on '$depends', not on libc6"
if grep -q '^libstdc++' <<<"$needed"; then
  grep -q 'libstdc++6' <<<"$depends" || fail "$deb lacks libstdc++6, which the program needs"
else
  ! grep -q 'libstdc++' <<<"$depends" || fail "$deb depends on libstdc++, which is linked in"
fi

# Every hardening flag, on the program the package installs. (Control-flow
# protection: the program's own objects are built with it, but Debian 12's
# C library and its start files are not, which leaves the program unmarked,
# so it is not asked for; marking it anyway would claim a protection that
# the start files' code lacks.)
hardening-check --nocfprotection "$program" || fail "hardening-check finds a flag missing"
echo "debian_package.sh: built by dpkg-buildpackage, tested, and checked"
