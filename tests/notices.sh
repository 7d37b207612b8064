# The notices of what a program has built in, as the package checks
# (package.sh, debian_package.sh) hold THIRD-PARTY-NOTICES and the copyright
# file to them. Sourced; the sourcing script defines fail MESSAGE.
#
# THIRD-PARTY-NOTICES has one section for each component, opened by a line
# of 72 "=" and its title; the section says which programs have the
# component built in ("Built into: Quorvel (Linux), Quorvel.exe (Windows)")
# and carries its notice. A notice is compared with the text Debian ships
# for the component, with the runs of white space made one space, so that
# neither wrapping nor indentation matters.
squash() { tr -s '[:space:]' ' ' | sed 's/^ //; s/ $//'; }
carries() {  # carries TEXT REFERENCE-FILE: TEXT holds REFERENCE-FILE's text
  grep -qF -- "$(squash < "$2")" <<<"$(squash <<<"$1")"
}
section() {  # section NOTICES TITLE-PART: the section whose title holds TITLE-PART
  awk -v rule="$(printf '=%.0s' {1..72})" -v part="$2" \
    '$0 == rule { getline; on = index($0, part) > 0 } on' "$1"
}
# require_notice WHERE NOTICES PROGRAM COMPONENT REFERENCE-FILE...: the
# notices file NOTICES (WHERE, in what is said) has a section for COMPONENT
# that names PROGRAM and carries each reference text.
require_notice() {
  local where=$1 notices=$2 program=$3 component=$4 text reference
  shift 4
  text=$(section "$notices" "$component")
  [ -n "$text" ] || fail "$where has no notice of $component, which $program has built in"
  grep '^Built into:' <<<"$text" | grep -qF "$program" ||
    fail "$where: the notice of $component does not name $program, which has it built in"
  for reference; do
    [ -s "$reference" ] || fail "no text to check $component's notice against: $reference"
    carries "$text" "$reference" ||
      fail "$where: the notice of $component lacks the text of $(basename "$reference")"
  done
}
# The licence comment at the top of xxhash.h, from its copyright line to the
# end of the disclaimer, without the comment's " * ".
xxhash_licence() {
  sed -n '1,/\*\//p' "$1" | sed -E 's/^ \*( |$)//' | sed -n '/^Copyright/,/SUCH DAMAGE\./p'
}
# The Debian package that owns FILE (a path as a compiler prints it, with
# ".." in it), and that package's copyright file.
package_of() {
  local path owner
  path=$(readlink -f "$1")
  owner=$(dpkg-query -S "$path" | head -1 | sed 's/: .*//; s/,.*//; s/:.*//') ||
    fail "no Debian package owns $path"
  echo "$owner"
}
copyright_of() { echo "/usr/share/doc/$(package_of "$1")/copyright"; }
# The GCC Runtime Library Exception, as a copyright file of GCC's gives it.
gcc_exception() {
  sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/requirements of the license of GCC\.$/p' "$1"
}
# The text of the License paragraph NAME in the machine-readable copyright
# FILE (the first one that has text), without the one-space indent.
dep5_license() {
  awk -v name="$2" '
    found && /^[ \t]/ { line = substr($0, 2); print (line == "." ? "" : line); printed = 1; next }
    found && printed { exit }
    { found = ($0 == "License: " name) }' "$1"
}
gpl3=/usr/share/common-licenses/GPL-3
require_gpl3() {  # require_gpl3 WHERE NOTICES: the GCC run-time's licence, the last section
  carries "$(section "$2" 'GNU General Public License, version 3')" "$gpl3" ||
    fail "$1 lacks the GNU General Public License, version 3, that the GCC run-time's notice refers to"
}
