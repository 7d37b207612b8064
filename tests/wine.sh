#!/usr/bin/env bash
# Wine for the Windows cases: one throwaway prefix per user the cases run as
# (root, and nobody for the refused permissions), each with a wineserver that
# stays up until the stop, so a run costs a tenth of a second, not seconds,
# and no run of a case starts a server of its own.
# With the locales folder, a third prefix, utf8, runs root under hi_IN.UTF-8,
# where Wine's ANSI and OEM code pages are 65001; its server starts under
# that locale, as its runs do, or every run would pay for a locale change.
#
# Root's prefixes lie in PREFIXES-FOLDER, in the build tree. Nobody's can't:
# the build tree may lie in a folder that user can't enter (root's home, a
# mktemp -d folder). Its prefix is a folder of its own in the temp folder,
# made by the start, named in PREFIXES-FOLDER/nobody.path (where the cases
# read it), and removed by the stop.
#
# The start returns once each prefix is made, its server is up and a
# program has run in it: the cases never wait for Wine's first start, which
# on a busy machine takes long.
#
# Every Wine process of the tests starts with its address space laid out
# without randomisation (setarch -R, which the processes it starts inherit).
# Debian's wine64 has no preloader: its loader lies at a fixed address, the
# kernel puts its heap at a random place up to a gigabyte above it, and
# where the heap meets the page Wine needs for its shared user data
# (0x7ffe0000), Wine ends at once with status 1, saying only "failed to map
# the shared user data" (which WINEDEBUG=-all keeps quiet): two starts in
# 5,400 here. Not randomised, the heap lies right after the loader.
# Usage: wine.sh start|stop PREFIXES-FOLDER [LOCALES-FOLDER]
set -euo pipefail
action=$1
prefixes=$(realpath -m "$2")
locales=${3:-}
export WINEDEBUG=-all
server=/usr/lib/wine/wineserver
loader=(setarch x86_64 -R /usr/lib/wine/wine64)
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
nobody_record=$prefixes/nobody.path

prefix_of() {  # prefix_of root|nobody|utf8
  if [ "$1" = nobody ]; then
    cat "$nobody_record" 2>/dev/null || true
  else
    echo "$prefixes/$1"
  fi
}

as_user() {  # as_user root|nobody|utf8 COMMAND...
  local user=$1; shift
  local prefix
  prefix=$(prefix_of "$user")
  if [ "$user" = nobody ]; then
    env HOME=/nonexistent WINEPREFIX="$prefix" "${nobody[@]}" "$@"
  elif [ "$user" = utf8 ]; then
    env WINEPREFIX="$prefix" LC_ALL=hi_IN.UTF-8 LOCPATH="$locales" "$@"
  else
    env WINEPREFIX="$prefix" "$@"
  fi
}

# Stops the server of nobody's prefix and removes the prefix, where the
# record names one that this script made: a real folder, named as the start
# names it, and owned by user 65534.
remove_nobody_prefix() {
  local prefix
  prefix=$(prefix_of nobody)
  if [ -n "$prefix" ] && [ -d "$prefix" ] && [ ! -L "$prefix" ] &&
     [[ $(basename "$prefix") == quorvel-wine-nobody.* ]] &&
     [ "$(stat -c %u "$prefix")" = 65534 ]; then
    as_user nobody "$server" -k </dev/null >/dev/null 2>&1 || true
    as_user nobody "$server" -w </dev/null >/dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
  rm -f "$nobody_record"
}

users=(root)
[ "$(id -u)" = 0 ] && users+=(nobody)
[ -n "$locales" ] && [ -e "$locales/hi_IN.UTF-8/LC_CTYPE" ] && users+=(utf8)

case $action in
start)
  mkdir -p "$prefixes"
  chmod 755 "$prefixes"
  # A prefix of nobody's left by a start that was never stopped goes.
  remove_nobody_prefix
  for user in "${users[@]}"; do
    if [ "$user" = nobody ]; then
      prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wine-nobody.XXXXXX")
      chmod 755 "$prefix"
      chown 65534:65534 "$prefix"
      echo "$prefix" >"$nobody_record"
    fi
    prefix=$(prefix_of "$user")
    # The first start creates the prefix, which takes several seconds; the
    # server that did it is let finish, then replaced by one that stays.
    if [ ! -e "$prefix/system.reg" ]; then
      as_user "$user" "${loader[@]}" wineboot --init </dev/null >/dev/null 2>&1 || true
      as_user "$user" "$server" -w </dev/null >/dev/null 2>&1 || true
    fi
    [ -e "$prefix/system.reg" ] || { echo "wine.sh: no prefix made in $prefix for $user"; exit 1; }
    # A server that stays up until the stop: one left by an earlier run,
    # which may end when its runs do, is stopped first.
    as_user "$user" "$server" -k </dev/null >/dev/null 2>&1 || true
    as_user "$user" "$server" -w </dev/null >/dev/null 2>&1 || true
    as_user "$user" "$server" -p </dev/null >/dev/null 2>&1 || true
    # A program started in the prefix, which waits for the server if it is
    # still coming up; tried again a few times on a machine too busy for it.
    ready=
    for _ in 1 2 3 4 5; do
      if [ "$(as_user "$user" "${loader[@]}" cmd.exe /c echo ready </dev/null 2>/dev/null |
              tr -d '\r')" = ready ]; then
        ready=yes
        break
      fi
      sleep 1
    done
    [ -n "$ready" ] || { echo "wine.sh: Wine runs no program in $prefix for $user"; exit 1; }
  done
  ;;
stop)
  for user in "${users[@]}"; do
    if [ "$user" = nobody ]; then
      remove_nobody_prefix
    elif [ -d "$(prefix_of "$user")" ]; then
      as_user "$user" "$server" -k >/dev/null 2>&1 || true
    fi
  done
  ;;
*)
  echo "usage: wine.sh start|stop PREFIXES-FOLDER [LOCALES-FOLDER]" >&2
  exit 2
  ;;
esac
