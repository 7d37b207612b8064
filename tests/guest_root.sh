#!/usr/bin/env bash
# Lays out the root that qemu-user runs a cross-built suite in (qemu -L
# ROOT): Debian's C library for the architecture (the package libc6:ARCH,
# which scripts/setup keeps in PACKAGE-DIR), with the code-page converters
# (gconv) where that library looks for them; the cross compiler's C++
# run-time, which the tests link; the C.UTF-8 locale, built in the
# architecture's byte order; and an empty library cache, so that the build
# machine's /etc/ld.so.cache names none of its libraries to the guest. Any
# other path the guest opens is the build machine's own, as qemu falls back
# to it.
# Usage: guest_root.sh DEBIAN-ARCH TRIPLET MULTIARCH PACKAGE-DIR ROOT [--big-endian]
set -euo pipefail
arch=$1 triplet=$2 multiarch=$3 packages=$4 root=$5
shift 5
fail() { echo "guest_root.sh: $*" >&2; exit 1; }

libc=$(ls "$packages"/libc6_*_"$arch".deb 2>/dev/null | sort -V | tail -1)
[ -n "$libc" ] || fail "no libc6 for $arch in $packages (scripts/setup fetches it)"
rm -rf "$root"
mkdir -p "$root"
dpkg-deb -x "$libc" "$root"
[ -e "$root/usr/lib/$multiarch/gconv/gconv-modules" ] || fail "$libc holds no gconv modules"
for lib in libstdc++.so.6 libgcc_s.so.1; do
  [ -e "/usr/$triplet/lib/$lib" ] || fail "/usr/$triplet/lib/$lib is missing"
  ln -s "/usr/$triplet/lib/$lib" "$root/usr/lib/$multiarch/$lib"
done
: >"$root/etc/ld.so.cache"
mkdir -p "$root/usr/lib/locale"
localedef "$@" -i C -f UTF-8 "$root/usr/lib/locale/C.utf8" || fail "localedef failed"
