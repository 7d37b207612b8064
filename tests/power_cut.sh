#!/usr/bin/env bash
# A power cut during a run: a rewrite in place (a target with two hard
# links, behind a backup) on ext4, in an image served through FUSE
# (block_log.py), which logs each write and each flush that reaches the
# device, in order. From the log the device is rebuilt as it stood at each
# flush during the run, and half-way between two flushes (the writes before
# the half made, the rest not): every state a power cut can leave, as far as
# the device keeps its writes in order. Each state is recovered as at the
# next boot (e2fsck, then the journal replayed at mount), and must hold the
# old or the new content in both links, or a torn target beside a backup
# of the save's; the next run on it must then end quiet and leave the target
# patched once from whole content (the new content, or the new content
# patched once more where the state already held it), and nothing beside.
#
# Usage: power_cut.sh PROGRAM SCRATCH-DIR
# Exits 77 (skipped) when not run as root, or without loop devices, FUSE or
# its Python binding, or mkfs.ext4.
set -uo pipefail
program=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
skip=77

# Debian's Python, which holds Debian's FUSE binding, ahead of any other.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

skipped() { echo "power_cut.sh: skipped: $*"; exit $skip; }
[ "$(id -u)" = 0 ] || skipped "needs root to attach loop devices and mount"
command -v losetup >/dev/null && [ -e /dev/loop-control ] || skipped "no loop devices"
[ -e /dev/fuse ] || skipped "no /dev/fuse"
"$py" -c 'import fusepy' 2>/dev/null || skipped "python3-fusepy is not installed"
command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null || skipped "mkfs.ext4 or e2fsck missing"

# ---- Cleaning up on every way out ----------------------------------------
source "$here/loop_devices.sh"
daemon=
cleanup() {
  release_all
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  [ -n "${QUORVEL_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- The program, its insertion file, the target and its patches ---------
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/plain" "$scratch/served"
cp "$program" "$scratch/bin/Quorvel"
printf '\t<key>PowerCutCheck</key>\n\t<string>inserted</string>\n' >"$scratch/bin/Quorvel_config.txt"
run() { LC_ALL=C "$scratch/bin/Quorvel" "$@"; }

# A property list of about 600 KB, LF ends: the rewrite's new content goes
# out in a few writes, with flushes between the backup's and the target's.
awk 'BEGIN {
  printf "<plist><dict>\n"
  for (i = 0; i < 12000; i++) printf "\t<key>k%d</key>\n\t<string>v%d</string>\n", i, i
  printf "</dict>\n</plist>\n"
}' >"$scratch/plain/old"
cp "$scratch/plain/old" "$scratch/plain/new"
run "$scratch/plain/new" && cp "$scratch/plain/new" "$scratch/plain/twice" && run "$scratch/plain/twice" ||
  { echo "power_cut.sh: the program failed on an ordinary disk"; exit 1; }
old=$scratch/plain/old new=$scratch/plain/new twice=$scratch/plain/twice

failures=0
states=0
# on_device BLOCK-SIZE: the run and its states on ext4 with blocks of that
# size: 4 KiB as on most disks, and 1 KiB as on a small one, where a page of
# the system's cache is four blocks that a cut may find written or not.
on_device() {
  # ---- The device before the run ---------------------------------------------
  base=$scratch/base.img
  truncate -s 64M "$base"
  mkfs.ext4 -q -F -b "$1" "$base" >/dev/null 2>&1 || skipped "mkfs.ext4 failed"
  attach "$base" || skipped "no free loop device"
  mount_at "$loop" "$scratch/mnt" || skipped "ext4 won't mount: $(head -c 200 "$scratch/mount.err")"
  mkdir "$scratch/mnt/app"
  cp "$old" "$scratch/mnt/app/Info.plist"
  ln "$scratch/mnt/app/Info.plist" "$scratch/mnt/app/Linked.plist"
  unmount "$scratch/mnt"
  detach "$loop"

  # ---- The run, on the device served through FUSE, every write logged -------
  cp --sparse=always "$base" "$scratch/served.img"
  log=$scratch/writes.log
  : >"$log"
  "$py" "$here/block_log.py" serve "$scratch/served.img" "$scratch/served" "$log" &
  daemon=$!
  for _ in $(seq 100); do [ -e "$scratch/served/disk" ] && break; sleep 0.1; done
  [ -e "$scratch/served/disk" ] || { echo "FAIL: the FUSE image never came up"; exit 1; }
  mounts+=("$scratch/served")
  attach "$scratch/served/disk" || { echo "FAIL: no loop device for the served image"; exit 1; }
  mount_at "$loop" "$scratch/mnt" || { echo "FAIL: the served image won't mount"; exit 1; }
  sync -f "$scratch/mnt"
  first=$("$py" "$here/block_log.py" records "$log")
  out=$(run "$scratch/mnt/app/Info.plist" 2>"$scratch/stderr")
  status=$?
  if [ $status != 0 ] || [ -n "$out" ] || [ -s "$scratch/stderr" ]; then
    echo "FAIL: the run ended with status $status, output '$out', errors '$(cat "$scratch/stderr")'"
    exit 1
  fi
  sync -f "$scratch/mnt"
  unmount "$scratch/mnt"
  detach "$loop"
  unmount "$scratch/served"
  wait "$daemon" 2>/dev/null
  daemon=

  # ---- Every state a cut during the run leaves --------------------------------
  # Each state comes up on another loop device than the run's, as a disk may
  # after a reboot: the device's number is not the same, and the next run
  # must find what the run left all the same.
  truncate -s 1M "$scratch/placeholder.img"
  attach "$scratch/placeholder.img" || { echo "FAIL: no loop device for the placeholder"; exit 1; }
  placeholder=$loop
  state=$scratch/state.img
  for n in $("$py" "$here/block_log.py" cuts "$log" "$first"); do
    states=$((states + 1))
    problems=()
    "$py" "$here/block_log.py" build "$log" "$base" "$n" "$state"
    e2fsck -fy "$state" >"$scratch/fsck.log" 2>&1
    status=$?
    [ $status -le 2 ] || problems+=("e2fsck ended with status $status: $(tail -n 3 "$scratch/fsck.log" | tr '\n' ' ')")
    attach "$state" || { echo "FAIL: no loop device for a state"; exit 1; }
    if mount_at "$loop" "$scratch/mnt"; then
      app=$scratch/mnt/app
      beside=()
      for f in "$app"/*; do
        case ${f##*/} in Info.plist|Linked.plist) ;; *) beside+=("${f##*/}") ;; esac
      done
      held=none
      if cmp -s "$app/Info.plist" "$old"; then held=old
      elif cmp -s "$app/Info.plist" "$new"; then held=new
      fi
      cmp -s "$app/Info.plist" "$app/Linked.plist" || problems+=("the two links differ")
      if [ $held = none ]; then
        backup=no
        for b in "${beside[@]}"; do
          [[ $b =~ ^Info\.plist\.Quorvel-[0-9a-z]{6}\.bak$ ]] &&
            [ "$(head -c "$(stat -c %s "$old")" "$app/$b" | cmp -s - "$old" && echo yes)" = yes ] && backup=yes
        done
        [ $backup = yes ] || problems+=("the target is torn, and no backup beside it holds the old content")
      fi
      # The next run.
      out=$(run "$app/Info.plist" 2>"$scratch/stderr")
      status=$?
      [ $status = 0 ] && [ -z "$out" ] && [ ! -s "$scratch/stderr" ] ||
        problems+=("the next run ended with status $status, output '$out', errors '$(cat "$scratch/stderr")'")
      if [ $held = new ]; then expected=$twice; else expected=$new; fi
      cmp -s "$app/Info.plist" "$expected" || problems+=("after the next run the target is not patched once (it held $held)")
      cmp -s "$app/Linked.plist" "$app/Info.plist" || problems+=("after the next run the two links differ")
      for f in "$app"/*; do
        case ${f##*/} in Info.plist|Linked.plist) ;; *) problems+=("${f##*/} left after the next run") ;; esac
      done
      unmount "$scratch/mnt"
    else
      problems+=("the state won't mount: $(head -c 200 "$scratch/mount.err")")
    fi
    detach "$loop"
    if [ ${#problems[@]} = 0 ]; then
      echo "PASS $1-byte blocks, state $states (log cut after $n records): target held $held${beside:+, beside it ${beside[*]}}"
    else
      failures=$((failures + 1))
      for p in "${problems[@]}"; do echo "FAIL $1-byte blocks, state $states (log cut after $n records): $p"; done
    fi
  done
  rm -f "$state"
  detach "$placeholder"
}
for block_size in 4096 1024; do on_device $block_size; done
[ $states -gt 0 ] || { echo "FAIL: the run wrote nothing the log caught"; exit 1; }
echo "power_cut.sh: $failures of $states states failed"
[ $failures = 0 ]
