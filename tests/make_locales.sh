#!/usr/bin/env bash
# Builds the locales that the code-page cases run under into one folder
# (used through LOCPATH). Where the machine lacks the locale sources, it
# says so and the cases that need them skip. Options after the folder go to
# localedef: the byte order of the machine the suite runs on, when that is
# an emulated one (--big-endian, --little-endian).
# Usage: make_locales.sh FOLDER [LOCALEDEF-OPTION...]
set -u
out=$1
shift
mkdir -p "$out"
if ! command -v localedef >/dev/null || [ ! -e /usr/share/i18n/locales/en_US ]; then
  echo "localedef or the locale sources are missing (Debian package 'locales'): code-page cases will skip"
  exit 0
fi
status=0
# hi_IN.UTF-8 is for Wine: a language without a legacy code page makes its
# ANSI and OEM code pages 65001.
for wanted in en_US:ISO-8859-15 ja_JP:EUC-JP zh_CN:GB18030 hi_IN:UTF-8; do
  name=${wanted%%:*}.${wanted#*:}
  [ -e "$out/$name/LC_CTYPE" ] && continue
  localedef "$@" -i "${wanted%%:*}" -f "${wanted#*:}" "$out/$name" || status=1
done
exit $status
