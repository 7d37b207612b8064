#!/usr/bin/env bash
# Reproducible builds: the same commit, copied into two folders of different
# names and built at two different times, gives the same bytes: the Linux
# program, the Debian source package (packed from a folder that has the
# release build's tree in it, which it leaves out) and the binary package
# built from it, and (with the MinGW-w64 cross compiler) Quorvel.exe and the
# Windows zip. Times come from the last commit (SOURCE_DATE_EPOCH); no
# build folder is written into what is built. When two builds differ,
# diffoscope (if installed) shows where.
# Usage: reproducible.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "reproducible.sh: $*" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
windows=$(command -v x86_64-w64-mingw32-g++-posix || true)

build() {  # build FOLDER: the project's files (tracked or not ignored), built there
  local dir=$1/quorvel
  mkdir -p "$dir"
  (cd "$source_dir" && git ls-files -co --exclude-standard -z | tar -c --null -T - -f -) |
    tar -x -C "$dir"
  (cd "$dir" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null) ||
    fail "the release build failed in $1"
  if [ -n "$windows" ]; then
    (cd "$dir" && cmake --preset windows -DQUORVEL_TESTS=OFF >/dev/null &&
       cmake --build --preset windows >/dev/null && cd build/windows && cpack -G ZIP >/dev/null 2>&1) ||
      fail "the Windows build failed in $1"
  fi
  (cd "$dir" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc >"$1/dpkg.log" 2>&1) ||
    { cat "$1/dpkg.log" >&2; fail "dpkg-buildpackage failed in $1"; }
}

first=$scratch/one
second=$scratch/the-second-build
# The two builds run side by side, the second started two seconds after the
# first, so that each is built at another time.
build "$first" &
first_build=$!
sleep 2
build "$second"
wait "$first_build" || fail "the first build failed"

outputs=(quorvel/build/release/Quorvel "quorvel_*.tar.xz" "quorvel_*.dsc"
         "quorvel_*_$(dpkg --print-architecture).deb")
[ -n "$windows" ] && outputs+=(quorvel/build/windows/Quorvel.exe
                               "quorvel/build/windows/packages/quorvel-*-windows-x64.zip")
for pattern in "${outputs[@]}"; do
  a=$(cd "$first" && ls $pattern)
  [ -f "$first/$a" ] && [ -f "$second/$a" ] || fail "not built: $pattern"
  if ! cmp -s "$first/$a" "$second/$a"; then
    command -v diffoscope >/dev/null && diffoscope "$first/$a" "$second/$a" >&2 || true
    fail "two builds of $a differ"
  fi
  echo "reproducible.sh: $(sha256sum < "$first/$a" | cut -c1-16)  $a, twice"
done
echo "reproducible.sh: every output built twice, byte for byte the same"
