#!/usr/bin/env bash
# Wine for the Windows cases: one throwaway prefix per user the cases run as
# (root, and nobody for the refused permissions), each with a wineserver that
# stays up between runs, so a run costs a tenth of a second, not seconds.
# With the locales folder, a third prefix, utf8, runs root under hi_IN.UTF-8,
# where Wine's ANSI and OEM code pages are 65001; its server starts under
# that locale, as its runs do, or every run would pay for a locale change.
# Usage: wine.sh start|stop PREFIXES-FOLDER [LOCALES-FOLDER]
set -euo pipefail
action=$1
prefixes=$(realpath -m "$2")
locales=${3:-}
export WINEDEBUG=-all
server=/usr/lib/wine/wineserver
loader=/usr/lib/wine/wine64
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

as_user() {  # as_user root|nobody COMMAND...
  local user=$1; shift
  if [ "$user" = nobody ]; then
    env HOME=/nonexistent WINEPREFIX="$prefixes/nobody" "${nobody[@]}" "$@"
  elif [ "$user" = utf8 ]; then
    env WINEPREFIX="$prefixes/utf8" LC_ALL=hi_IN.UTF-8 LOCPATH="$locales" "$@"
  else
    env WINEPREFIX="$prefixes/root" "$@"
  fi
}

users=(root)
[ "$(id -u)" = 0 ] && users+=(nobody)
[ -n "$locales" ] && [ -e "$locales/hi_IN.UTF-8/LC_CTYPE" ] && users+=(utf8)

case $action in
start)
  mkdir -p "$prefixes"
  chmod 755 "$prefixes"
  for user in "${users[@]}"; do
    if [ "$user" = nobody ]; then
      mkdir -p "$prefixes/nobody"
      chown 65534:65534 "$prefixes/nobody"
    fi
    # The first start creates the prefix, which takes several seconds; the
    # server that did it is let finish, then replaced by one that stays.
    if [ ! -e "$prefixes/$user/system.reg" ]; then
      as_user "$user" "$loader" wineboot --init </dev/null >/dev/null 2>&1 || true
      as_user "$user" "$server" -w </dev/null >/dev/null 2>&1 || true
    fi
    # A server already up (from an earlier run) is kept.
    as_user "$user" "$server" -p60 </dev/null >/dev/null 2>&1 || true
  done
  [ -e "$prefixes/root/system.reg" ] || { echo "wine.sh: no prefix in $prefixes/root"; exit 1; }
  ;;
stop)
  for user in "${users[@]}"; do
    [ -d "$prefixes/$user" ] && as_user "$user" "$server" -k >/dev/null 2>&1 || true
  done
  ;;
*)
  echo "usage: wine.sh start|stop PREFIXES-FOLDER" >&2
  exit 2
  ;;
esac
