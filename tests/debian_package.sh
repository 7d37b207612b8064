#!/usr/bin/env bash
# The Debian package, the one way it is made: from the source package
# (debian/), the way Debian builds packages, dpkg-buildpackage with
# debhelper, running the project's own tests at build time. The source
# package must hold the project's files and no build tree or version
# control folder; the binary package must hold the program, its lower-case
# link, the manual page, the documentation and the example; lintian must
# report nothing on either, at the info level too (and shows the pedantic
# tags); the package must depend on the shared libraries its program needs
# and no more, name in Static-Built-Using the source packages of what the
# program has built in, and carry those components' notices; and its
# program must carry every hardening flag hardening-check looks for.
# Everything is built in a copy in a temp folder: dpkg-buildpackage writes
# into the checkout (obj-*, debian/) and its packages into the folder above.
# Usage: debian_package.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "debian_package.sh: $*" >&2; exit 1; }
source "$(dirname "$0")/notices.sh"
arch=$(dpkg --print-architecture)

# A copy of the project's files (tracked, or not ignored), as a source
# package would unpack, built there; the packages land beside it. The copy
# also gets what a checkout that ran the Quick start has and the source
# package must leave out: a build tree and a version control folder.
mkdir "$scratch/quorvel"
(cd "$source_dir" && git ls-files -co --exclude-standard) | sort > "$scratch/files"
(cd "$source_dir" && tr '\n' '\0' < "$scratch/files" | tar -c --null -T - -f -) |
  tar -x -C "$scratch/quorvel"
mkdir -p "$scratch/quorvel/build/release" "$scratch/quorvel/.git"
echo 'left by a build' > "$scratch/quorvel/build/release/CMakeCache.txt"
echo 'ref: refs/heads/main' > "$scratch/quorvel/.git/HEAD"
# Built and tested with as many jobs as the machine has cores.
(cd "$scratch/quorvel" && dpkg-buildpackage -us -uc -j"$(nproc)" >"$scratch/build.log" 2>&1) ||
  { tail -50 "$scratch/build.log" >&2; fail "dpkg-buildpackage -us -uc failed"; }
grep -q 'ctest --output-on-failure' "$scratch/build.log" ||
  fail "the package build ran no tests"
echo "debian_package.sh: at build time, $(grep -E 'tests passed' "$scratch/build.log")"
deb=$(ls "$scratch"/quorvel_*_"$arch".deb)
changes=$(ls "$scratch"/quorvel_*_"$arch".changes)
tarball=$(ls "$scratch"/quorvel_*.tar.xz)

# The source package: every file of the project (but .gitignore, which
# dpkg-source leaves out with the version control files), and nothing else.
tar -tJf "$tarball" | sed -n 's|^[^/]*/||p' | grep -v '/$' | grep -v '^$' | sort > "$scratch/packed"
! grep -E '^(build|\.git)/' "$scratch/packed" ||
  fail "$(basename "$tarball") holds the build tree or the version control folder above"
missing=$(grep -vx '.gitignore' "$scratch/files" | comm -23 - "$scratch/packed")
[ -z "$missing" ] || fail "$(basename "$tarball") lacks $missing"
extra=$(comm -13 "$scratch/files" "$scratch/packed")
[ -z "$extra" ] || fail "$(basename "$tarball") holds what is not the project's: $extra"
echo "debian_package.sh: source package $(basename "$tarball"), $(stat -c %s "$tarball") bytes," \
     "$(wc -l < "$scratch/packed") files"

dpkg-deb -x "$deb" "$scratch/installed"
bin=$scratch/installed/usr/bin
program=$bin/Quorvel
doc=$scratch/installed/usr/share/doc/quorvel

# What it holds.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/Quorvel usr/bin/quorvel usr/share/man/man1/Quorvel.1.gz \
         usr/share/man/man1/quorvel.1.gz usr/share/doc/quorvel/README.md \
         usr/share/doc/quorvel/README.Debian usr/share/doc/quorvel/THIRD-PARTY-NOTICES.gz \
         usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz \
         usr/share/doc/quorvel/examples/Info.plist usr/share/doc/quorvel/examples/Quorvel_config.txt \
         usr/share/doc/quorvel/examples/run.sh; do
  grep -qx "./$f" <<<"$contents" || fail "$deb lacks /$f"
done
zcat "$scratch/installed/usr/share/man/man1/Quorvel.1.gz" | cmp -s - "$source_dir/man/Quorvel.1" ||
  fail "the packaged manual page is not man/Quorvel.1"
zcat "$doc/changelog.gz" | cmp -s - "$source_dir/debian/changelog" ||
  fail "the packaged changelog is not debian/changelog"
for f in Info.plist Quorvel_config.txt run.sh; do
  cmp -s "$doc/examples/$f" "$source_dir/examples/$f" || fail "the packaged example's $f is not examples/$f"
done
# The lower-case command and its manual page are links to the program's.
[ "$(readlink "$bin/quorvel")" = Quorvel ] || fail "/usr/bin/quorvel is not a link to Quorvel"
[ "$(readlink "$scratch/installed/usr/share/man/man1/quorvel.1.gz")" = Quorvel.1.gz ] ||
  fail "quorvel.1.gz is not a link to Quorvel.1.gz"

# How the installed program finds its insertion file, as README.Debian
# says: through a symbolic link (the package's own, or one made in a
# project's folder) it reads the file beside /usr/bin/Quorvel; a copy reads
# the one beside itself.
mkdir "$scratch/project"
printf '<key>machine</key>\n' > "$bin/Quorvel_config.txt"
printf '<key>project</key>\n' > "$scratch/project/Quorvel_config.txt"
ln -s "$program" "$scratch/project/linked"
cp "$program" "$scratch/project/copied"
while read -r command block; do
  printf '<plist>\n<dict>\n</dict>\n</plist>\n' > "$scratch/Info.plist"
  LC_ALL=C "$command" "$scratch/Info.plist" || fail "$command failed"
  printf '<plist>\r\n<dict>\r\n<key>%s</key>\r\n</dict>\r\n</plist>\r\n' "$block" |
    cmp -s - "$scratch/Info.plist" || fail "$command did not insert the $block block"
done <<EOF
$bin/quorvel machine
$scratch/project/linked machine
$scratch/project/copied project
EOF
rm "$bin/Quorvel_config.txt"
# The packaged example, run as README.Debian shows it.
bash "$doc/examples/run.sh" "$program" "$scratch/example" >"$scratch/example.log" 2>&1 ||
  { cat "$scratch/example.log" >&2; fail "the packaged example failed"; }
cmp -s "$doc/examples/Info.plist" "$source_dir/examples/Info.plist" ||
  fail "the packaged example changed its own Info.plist"

# lintian, with nothing to say at any level down to info, on the source
# package and the binary ones (the .changes lists them all); the pedantic
# tags are shown too.
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --fail-on error,warning,info --display-info --pedantic --tag-display-limit 0 "$changes" ||
  fail "lintian reports on $(basename "$changes")"

# The dependencies are those of the program's shared libraries, and no more.
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(objdump -p "$program" | awk '/NEEDED/ {print $2}')
grep -q '^libc6 (>= ' <<<"$depends" || fail "$deb depends on '$depends', not on libc6"
if grep -q '^libstdc++' <<<"$needed"; then
  grep -q 'libstdc++6' <<<"$depends" || fail "$deb lacks libstdc++6, which the program needs"
else
  ! grep -q 'libstdc++' <<<"$depends" || fail "$deb depends on libstdc++, which is linked in"
fi

# ---- What the program has built in ---------------------------------------
# xxHash always; GCC's libstdc++ and libgcc unless the program loads them as
# shared libraries. Each must have its source package, at the version built
# with, in Static-Built-Using, and its notice in THIRD-PARTY-NOTICES (a
# section opened by a line of 72 "=" and a title that names it, saying
# "Built into: Quorvel (Linux)") and in the copyright file, as Debian ships
# it: xxHash's licence as the comment at the top of xxhash.h, the GCC
# run-time's as the GCC Runtime Library Exception in the compiler's
# copyright file, with the GPL it refers to. Texts are compared with their
# runs of white space made one space.
notices=$scratch/THIRD-PARTY-NOTICES
zcat "$doc/THIRD-PARTY-NOTICES.gz" > "$notices"
cmp -s "$notices" "$source_dir/THIRD-PARTY-NOTICES" ||
  fail "the packaged THIRD-PARTY-NOTICES is not the checkout's"
where="the packaged THIRD-PARTY-NOTICES"
copyright=$doc/copyright
static_built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
refs=$scratch/refs
mkdir "$refs"
header=/usr/include/xxhash.h
xxhash_licence "$header" > "$refs/xxhash.h's licence comment"
built_in=("xxHash $header $refs/xxhash.h's licence comment")
runtime=$(c++ -print-file-name=libstdc++.a)
gcc_exception "$(copyright_of "$runtime")" > "$refs/the GCC Runtime Library Exception"
grep -q '^libstdc++\.so' <<<"$needed" ||
  built_in+=("libstdc++ $runtime $refs/the GCC Runtime Library Exception")
grep -q '^libgcc_s\.so' <<<"$needed" ||
  built_in+=("libgcc $(c++ -print-libgcc-file-name) $refs/the GCC Runtime Library Exception")
for entry in "${built_in[@]}"; do
  read -r component file reference <<<"$entry"
  owner=$(package_of "$file")
  using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
  grep -qF "$using" <<<"$static_built_using" ||
    fail "$(basename "$deb")'s Static-Built-Using ('$static_built_using') lacks $using, for $component"
  require_notice "$where" "$notices" 'Quorvel (Linux)' "$component" "$reference"
  carries "$(sed 's/^ \.$//' "$copyright")" "$reference" ||
    fail "the copyright file lacks $component's notice, the text of $(basename "$reference")"
  if [ "$component" != xxHash ]; then
    require_gpl3 "$where" "$notices"
    grep -qF "$gpl3" "$copyright" || fail "the copyright file does not point to the GPL of $component"
  fi
done

# Every hardening flag, on the program the package installs. (Control-flow
# protection: the program's own objects are built with it, but Debian 12's
# C library and its start files are not, which leaves the program unmarked,
# so it is not asked for; marking it anyway would claim a protection that
# the start files' code lacks.)
hardening-check --nocfprotection "$program" || fail "hardening-check finds a flag missing"
echo "debian_package.sh: built by dpkg-buildpackage, tested, and checked"
