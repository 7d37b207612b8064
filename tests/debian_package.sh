#!/usr/bin/env bash
# The Debian source package (debian/), built the way Debian builds packages:
# dpkg-buildpackage with debhelper, running the project's own tests at build
# time. Its package must install the same files as the one CPack builds,
# lintian must report nothing on it, at the info level too, and its program
# must carry every hardening flag hardening-check looks for.
# Usage: debian_package.sh SOURCE-DIR LINUX-BUILD-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$2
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

# lintian, with nothing to say at any level down to info.
lintian --fail-on error,warning,info --display-info "$deb" ||
  fail "lintian reports on $deb"

# The same files as the package CPack builds.
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
cpack_deb=$(ls "$build"/packages/quorvel_*.deb)
files() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '^\./$' | sort; }
diff <(files "$cpack_deb") <(files "$deb") >&2 ||
  fail "the two Debian packages install different files"

# Every hardening flag, on the program the package installs. (Control-flow
# protection: the program's own objects are built with it, but Debian 12's
# C library and its start files are not, which leaves the program unmarked,
# so it is not asked for; marking it anyway would claim a protection that
# the start files' code lacks.)
dpkg-deb -x "$deb" "$scratch/installed"
hardening-check --nocfprotection "$scratch/installed/usr/bin/Quorvel" ||
  fail "hardening-check finds a flag missing"
echo "debian_package.sh: built by dpkg-buildpackage, tested, and checked"
