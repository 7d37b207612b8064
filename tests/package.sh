#!/usr/bin/env bash
# Installing and shipping: installs the Linux build into a staging folder
# (DESTDIR), checks what it installs and runs the installed program there;
# checks the Linux program's hardening; builds the Windows zip and checks
# what it holds and that Quorvel.exe imports no DLL beyond Windows' own;
# checks that the manual page renders without warnings; and checks that
# each program's install (the staged one, the zip) carries the notice of
# every component it has built in (THIRD-PARTY-NOTICES). (The Debian package
# is debian_package.sh's: dpkg-buildpackage builds it from this install.)
# Usage: package.sh SOURCE-DIR LINUX-BUILD-DIR [WINDOWS-BUILD-DIR]
set -euo pipefail
source_dir=$1
build=$2
windows=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package.sh: $*" >&2; exit 1; }

# ---- The notices of what is built in ----------------------------------
source "$(dirname "$0")/notices.sh"
refs=$scratch/notices
mkdir "$refs"
compiler_of() {  # compiler_of BUILD-DIR: the C++ compiler that CMake found or was given
  local compiler
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
  [ -n "$compiler" ] || fail "no C++ compiler recorded in $1/CMakeFiles"
  echo "$compiler"
}

# ---- The manual page ----------------------------------------------------
warnings=$(groff -ww -z -man "$source_dir/man/Quorvel.1" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$source_dir/man/Quorvel.1" || fail "mandoc warns about the manual page"
fi

# ---- Installing into a staging folder ----------------------------------
DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >/dev/null
docs=(usr/share/doc/quorvel/README.md usr/share/doc/quorvel/copyright
      usr/share/doc/quorvel/changelog usr/share/doc/quorvel/THIRD-PARTY-NOTICES)
for f in usr/bin/Quorvel usr/share/man/man1/Quorvel.1 "${docs[@]}"; do
  [ -e "$scratch/stage/$f" ] || fail "not installed: /$f"
done
# The copyright file carries the licence, word for word, in Debian's form.
copyright="$scratch/stage/usr/share/doc/quorvel/copyright"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat licence"
diff <(sed -n '5,$p' "$source_dir/LICENSE") <(dep5_license "$copyright" Expat) >/dev/null ||
  fail "the copyright file's licence text is not LICENSE's"
grep -q '^Copyright (c) 2026 The Quorvel authors$' "$source_dir/LICENSE" ||
  fail "LICENSE does not name The Quorvel authors"
grep -q 'MIT License' "$source_dir/LICENSE" || fail "LICENSE is not the MIT licence"
cmp -s "$scratch/stage/usr/share/man/man1/Quorvel.1" "$source_dir/man/Quorvel.1" ||
  fail "the installed manual page is not man/Quorvel.1"
cmp -s "$scratch/stage/usr/share/doc/quorvel/changelog" "$source_dir/debian/changelog" ||
  fail "the installed changelog is not debian/changelog"
notices=$scratch/stage/usr/share/doc/quorvel/THIRD-PARTY-NOTICES
where="the installed THIRD-PARTY-NOTICES"
cmp -s "$notices" "$source_dir/THIRD-PARTY-NOTICES" ||
  fail "the installed THIRD-PARTY-NOTICES is not the checkout's"

# What the Linux program has built in: xxHash, always (from the header this
# build copied, build/xxhash/xxhash.h); GCC's libstdc++ and libgcc unless it
# loads them as shared libraries, when their notice, the exception and the
# GPL it refers to must all be there, as Debian ships them with the
# compiler's static libstdc++.
xxhash_licence "$build/xxhash/xxhash.h" > "$refs/xxhash.h's licence comment"
require_notice "$where" "$notices" 'Quorvel (Linux)' xxHash "$refs/xxhash.h's licence comment"
needed=$(objdump -p "$scratch/stage/usr/bin/Quorvel" | awk '/NEEDED/ {print $2}')
[ -n "$needed" ] || fail "no shared libraries read from the installed program"
linked_in=()
grep -q '^libstdc++\.so' <<<"$needed" || linked_in+=(libstdc++)
grep -q '^libgcc_s\.so' <<<"$needed" || linked_in+=(libgcc)
if [ ${#linked_in[@]} -gt 0 ]; then
  copyright=$(copyright_of "$("$(compiler_of "$build")" -print-file-name=libstdc++.a)")
  gcc_exception "$copyright" > "$refs/the GCC Runtime Library Exception"
  for component in "${linked_in[@]}"; do
    require_notice "$where" "$notices" 'Quorvel (Linux)' "$component" "$refs/the GCC Runtime Library Exception"
  done
  require_gpl3 "$where" "$notices"
fi

# The installed program reads the insertion file beside itself.
printf '<key>b</key>\n' > "$scratch/stage/usr/bin/Quorvel_config.txt"
printf '<plist>\n<dict>\n</dict>\n</plist>\n' > "$scratch/Info.plist"
LC_ALL=C "$scratch/stage/usr/bin/Quorvel" "$scratch/Info.plist"
printf '<plist>\r\n<dict>\r\n<key>b</key>\r\n</dict>\r\n</plist>\r\n' | cmp -s - "$scratch/Info.plist" ||
  fail "the installed program did not patch the property list"

# ---- No fault seam in the shipped program ------------------------------
# The unit tests carry the seam that makes file primitives fail on purpose;
# the program must not: neither its symbols nor its strings name it.
seam_in() { grep -c -a -E 'FaultyFileSystem|made_category' "$1" || true; }
[ "$(seam_in "$build/tests/quorvel_unit_tests")" -gt 0 ] ||
  fail "the seam check finds no seam even in the unit tests"
[ "$(seam_in "$build/Quorvel")" -eq 0 ] || fail "the Linux program holds the tests' fault seam"
! nm -C "$build/Quorvel" 2>/dev/null | grep -q 'seam::' || fail "the Linux program links seam:: code"
if [ -n "$windows" ]; then
  [ "$(seam_in "$windows/tests/quorvel_unit_tests.exe")" -gt 0 ] ||
    fail "the seam check finds no seam even in the Windows unit tests"
  [ "$(seam_in "$windows/Quorvel.exe")" -eq 0 ] || fail "Quorvel.exe holds the tests' fault seam"
fi

# ---- The hardening --------------------------------------------------
hardened=${QUORVEL_HARDENED:-1}
# Debian's hardening flags, on the program built here. (Control-flow
# protection: the program's own objects are built with it, but Debian 12's
# C library and its start files are not, which leaves the program unmarked,
# so it is not asked for; marking it anyway would claim a protection that
# the start files' code lacks.)
if [ "$hardened" = 1 ]; then
  hardening-check --nocfprotection "$build/Quorvel" || fail "hardening-check finds a flag missing"
fi

# ---- The Windows zip ---------------------------------------------------
if [ -n "$windows" ]; then
  (cd "$windows" && cpack -G ZIP >/dev/null)
  zip=$(ls "$windows"/packages/quorvel-*-windows-x64.zip)
  top=$(basename "$zip" .zip)
  listing=$(unzip -Z1 "$zip")
  for f in Quorvel.exe README.md LICENSE THIRD-PARTY-NOTICES Quorvel_config.txt; do
    grep -qx "$top/$f" <<<"$listing" || fail "$zip lacks $top/$f"
  done
  unzip -p "$zip" "$top/LICENSE" | cmp -s - "$source_dir/LICENSE" ||
    fail "the LICENSE in $zip is not the project's"
  unzip -p "$zip" "$top/THIRD-PARTY-NOTICES" > "$scratch/THIRD-PARTY-NOTICES.zip"
  cmp -s "$scratch/THIRD-PARTY-NOTICES.zip" "$source_dir/THIRD-PARTY-NOTICES" ||
    fail "the THIRD-PARTY-NOTICES in $zip is not the checkout's"
  # The insertion file to start from is ASCII, the same in every code page.
  ! unzip -p "$zip" "$top/Quorvel_config.txt" | LC_ALL=C grep -q '[^[:print:][:space:]]' ||
    fail "the Windows zip's Quorvel_config.txt is not plain ASCII"
  # The application manifest: long paths and the supported Windows versions,
  # and no code page of its own (the ANSI code page stays the system's).
  manifest=$(x86_64-w64-mingw32-objdump -h "$windows/Quorvel.exe" | awk '$2 == ".rsrc"')
  [ -n "$manifest" ] || fail "Quorvel.exe has no resources, so no manifest"
  grep -a -q '<longPathAware[^>]*>true</longPathAware>' "$windows/Quorvel.exe" ||
    fail "Quorvel.exe's manifest does not declare long-path awareness"
  grep -a -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$windows/Quorvel.exe" ||
    fail "Quorvel.exe's manifest does not name Windows 10 and 11"
  ! grep -a -q 'activeCodePage' "$windows/Quorvel.exe" || fail "Quorvel.exe's manifest sets a code page"
  # The version resource, read back: the project's version (the newest
  # entry of debian/changelog), product, description and copyright line.
  version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
  resource=$(x86_64-w64-mingw32-windres -i "$windows/Quorvel.exe" -O rc)
  grep -q "FILEVERSION ${version//./, }, 0" <<<"$resource" ||
    fail "Quorvel.exe's file version is not $version"
  for value in "FileVersion\", \"$version" "ProductVersion\", \"$version" \
               'ProductName", "Quorvel' 'OriginalFilename", "Quorvel.exe' \
               'LegalCopyright", "Copyright (c) 2026 The Quorvel authors' \
               "FileDescription\", \"Inserts a fixed block of lines at the end of a property list's root element"; do
    grep -qF "VALUE \"$value\"" <<<"$resource" || fail "Quorvel.exe's version resource lacks $value"
  done
  grep -qF "$(sed -n 3p "$source_dir/LICENSE")" <<<"$resource" ||
    fail "Quorvel.exe's copyright line is not LICENSE's"
  # DLLs that every Windows has.
  system='^(KERNEL32|msvcrt|USER32|ADVAPI32|SHELL32|ntdll)\.dll$'
  imports=$(x86_64-w64-mingw32-objdump -p "$windows/Quorvel.exe" | awk '/DLL Name:/ {print $3}')
  [ -n "$imports" ] || fail "no imports read from Quorvel.exe"
  while read -r dll; do
    grep -Eqi "$system" <<<"$dll" || fail "Quorvel.exe imports $dll"
  done <<<"$imports"

  # What Quorvel.exe has built in, each with its notice in the zip: xxHash;
  # MinGW-w64's run-time (its start-up code is in every MinGW program); and
  # GCC's libstdc++, libgcc and libssp and MinGW-w64's winpthreads, each
  # unless the program imports it as a DLL. The texts are those Debian
  # ships with the cross compiler and with mingw-w64-x86-64-dev.
  notices=$scratch/THIRD-PARTY-NOTICES.zip
  where="the zip's THIRD-PARTY-NOTICES"
  program='Quorvel.exe (Windows)'
  require_notice "$where" "$notices" "$program" xxHash "$refs/xxhash.h's licence comment"
  crt=$(copyright_of "$("$(compiler_of "$windows")" -print-file-name=crt2.o)")
  for license in ZPL-2.1 Lucent Keith-Marshall public-domain expat BSD-3-clause-Lockless; do
    dep5_license "$crt" "$license" > "$refs/MinGW-w64's $license licence"
  done
  require_notice "$where" "$notices" "$program" 'MinGW-w64 run-time' "$refs/MinGW-w64's ZPL-2.1 licence" \
    "$refs/MinGW-w64's Lucent licence" "$refs/MinGW-w64's Keith-Marshall licence" \
    "$refs/MinGW-w64's public-domain licence"
  copyright=$(copyright_of "$("$(compiler_of "$windows")" -print-file-name=libstdc++.a)")
  gcc_exception "$copyright" > "$refs/the GCC Runtime Library Exception (MinGW-w64)"
  for pair in libstdc++:'^libstdc\+\+-[0-9]+\.dll$' libgcc:'^libgcc_s_.*\.dll$' libssp:'^libssp-[0-9]+\.dll$'; do
    grep -Eqi "${pair#*:}" <<<"$imports" ||
      require_notice "$where" "$notices" "$program" "${pair%%:*}" "$refs/the GCC Runtime Library Exception (MinGW-w64)"
  done
  require_gpl3 "$where" "$notices"
  grep -Eqi '^libwinpthread-[0-9]+\.dll$' <<<"$imports" ||
    require_notice "$where" "$notices" "$program" 'MinGW-w64 winpthreads' "$refs/MinGW-w64's expat licence" \
      "$refs/MinGW-w64's BSD-3-clause-Lockless licence"
fi
echo "package.sh: installed, zipped and checked"
