#!/usr/bin/env bash
# Power loss a few seconds after a save. On ext4, XFS and btrfs, each made in
# an image file on a loop device, the program patches a target of each kind
# the save handles: one link, small and large (replaced through a temp file;
# the large one read again in chunks), and two hard links, small and large
# (rewritten in place behind a backup). Three seconds later, with the journal
# committed but nothing synced, the device is copied as it stands, which is
# what a power cut at that moment would leave on it. The copy's file system
# then recovers (e2fsck, or the log replayed at mount), and the target, and
# its second link where it has one, must hold exactly the new content, with
# nothing beside it but a whole temp file, or a backup holding the whole old
# content and its record.
#
# With --wine LOADER, PROGRAM is the Windows program, run through Wine
# (WINEPREFIX names the prefix), its address space not randomised as for
# every Wine run of the tests (see wine.sh): its flushes are Wine's, which
# the same power loss checks.
#
# Usage: power_loss.sh [--wine LOADER] PROGRAM SCRATCH-DIR
# Exits 77 (skipped) when not run as root, without loop devices, or when none
# of the three file systems can be made and mounted here.
set -uo pipefail
wine=()
if [ "${1:-}" = --wine ]; then
  wine=(setarch x86_64 -R "$2")
  shift 2
fi
program=$1
scratch=$2
skip=77

if [ "$(id -u)" != 0 ]; then
  echo "power_loss.sh: skipped: needs root to attach loop devices and mount"
  exit $skip
fi
if ! command -v losetup >/dev/null || [ ! -e /dev/loop-control ]; then
  echo "power_loss.sh: skipped: no loop devices (losetup or /dev/loop-control missing)"
  exit $skip
fi

# ---- One power-loss test at a time on the machine --------------------------
# Another build's run of this test (the sanitizer build's, the Debian
# package build's), side by side with this one, would flush this one's
# devices with its own sync, so that a save that forgot to flush would pass.
# No other test calls sync; this lock keeps the other runs of this one out.
exec 9>/run/lock/quorvel-power-loss.lock 2>/dev/null || exec 9>/tmp/quorvel-power-loss.lock
flock 9

# ---- Cleaning up on every way out ----------------------------------------
source "$(dirname "$0")/loop_devices.sh"
cleanup() {
  release_all
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- The program, its insertion file, the targets and their patches ------
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/plain"
quorvel=$scratch/bin/${program##*/}
cp "$program" "$quorvel"
# run TARGET: the program on TARGET, as the case runs it.
run() {
  if [ ${#wine[@]} -gt 0 ]; then
    LC_ALL=C "${wine[@]}" "$quorvel" "$("${wine[@]}" winepath -w "$1" 2>/dev/null)"
  else
    LC_ALL=C "$quorvel" "$1"
  fi
}
printf '\t<key>PowerLossCheck</key>\n\t<string>inserted</string>\n' >"$scratch/bin/Quorvel_config.txt"

# What the program makes of each target on an ordinary disk: the bytes every
# recovered target must hold.
for size in 20000 3000000 5000000; do
  make_target $size "$scratch/plain/$size.old"
  cp "$scratch/plain/$size.old" "$scratch/plain/$size.new"
  run "$scratch/plain/$size.new" ||
    { echo "power_loss.sh: the program failed on an ordinary disk"; exit 1; }
  cmp -s "$scratch/plain/$size.old" "$scratch/plain/$size.new" &&
    { echo "power_loss.sh: the program left the target as it was"; exit 1; }
done

# ---- The file systems --------------------------------------------------
image_size=320M  # XFS takes no less than 300 MB
make_fs() {  # make_fs KIND IMAGE
  case $1 in
    ext4)  mkfs.ext4 -q -F -T default "$2" ;;
    xfs)   mkfs.xfs -q -f "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" ;;
  esac
}
mount_options() {  # the options a kind is mounted with for the run
  case $1 in
    ext4|btrfs) echo commit=1 ;;
    xfs) echo "" ;;
  esac
}
copy_mount_options() {  # ... and its copy, after the power cut
  case $1 in
    ext4|btrfs) echo "" ;;
    xfs) echo nouuid ;;  # the copy has the original's UUID
  esac
}
tools_missing() {  # prints what a kind lacks here
  case $1 in
    ext4)  command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null || echo "mkfs.ext4 or e2fsck" ;;
    xfs)   command -v mkfs.xfs >/dev/null || echo "mkfs.xfs" ;;
    btrfs) command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null || echo "mkfs.btrfs or btrfs" ;;
  esac
}

nuls() { tr -cd '\0' <"$1" | wc -c; }
common_start() {  # common_start FILE OTHER: how many leading bytes the two share
  local report n
  report=$(cmp "$1" "$2" 2>&1)
  n=$(sed -n 's/.* byte \([0-9]*\).*/\1/p' <<<"$report")
  case $report in
    *differ*) echo $((n - 1)) ;;  # "differ: byte N" names the first that differs
    *EOF*) echo "${n:-0}" ;;      # "EOF on ... after byte N", or "... is empty"
    *) stat -c %s "$1" ;;
  esac
}
describe() {  # describe FILE OLD NEW: its size, its NUL bytes, and what it holds
  local what
  if cmp -s "$1" "$3"; then what="the new content"
  elif cmp -s "$1" "$2"; then what="the old content"
  elif [ ! -s "$1" ]; then what=empty
  else
    local from_old from_new
    from_old=$(common_start "$1" "$2")
    from_new=$(common_start "$1" "$3")
    if [ "$from_old" -ge "$from_new" ]; then
      what="torn: its first $from_old bytes are the old content's"
    else
      what="torn: its first $from_new bytes are the new content's"
    fi
  fi
  echo "$(stat -c %s "$1") bytes, $(nuls "$1") NUL, $what"
}

# ---- One case ----------------------------------------------------------
failures=0
ran=0
# run_case KIND LABEL SIZE LINKS
run_case() {
  local kind=$1 label=$2 size=$3 links=$4
  local name="$kind, $label"
  local image="$scratch/$kind.img" copy="$scratch/$kind.copy.img"
  local old="$scratch/plain/$size.old" new="$scratch/plain/$size.new"
  local loop mnt="$scratch/mnt" problems=() f base out err status

  truncate -s $image_size "$image"
  make_fs "$kind" "$image" >/dev/null 2>&1 || { echo "SKIP $name: mkfs failed"; return 2; }
  attach "$image" || { echo "SKIP $name: no free loop device"; return 2; }
  if ! mount_at "$loop" "$mnt" "$(mount_options "$kind")"; then
    echo "SKIP $name: won't mount: $(head -c 200 "$scratch/mount.err")"
    detach "$loop"; rm -f "$image"
    return 2
  fi

  # The target (and its second link), on the device before the run.
  mkdir "$mnt/app"
  cp "$old" "$mnt/app/Info.plist"
  [ "$links" = 2 ] && ln "$mnt/app/Info.plist" "$mnt/app/Linked.plist"
  sync

  out=$(run "$mnt/app/Info.plist" 2>"$scratch/stderr")
  status=$?
  err=$(cat "$scratch/stderr")
  [ $status = 0 ] && [ -z "$out" ] && [ -z "$err" ] ||
    problems+=("the run ended with status $status, output '$out', errors '$err'")

  # The journal commits; then the power goes: the device as it stands, read
  # past the block device's own cache.
  sleep 3
  dd if="$loop" of="$copy" bs=4M iflag=direct conv=sparse status=none ||
    problems+=("the device could not be copied")
  unmount "$mnt"
  detach "$loop"
  rm -f "$image"

  # Recovery, as at the next boot.
  if [ "$kind" = ext4 ]; then
    e2fsck -fy "$copy" >"$scratch/fsck.log" 2>&1
    status=$?
    [ $status -le 2 ] || problems+=("e2fsck ended with status $status: $(tail -n 3 "$scratch/fsck.log" | tr '\n' ' ')")
  fi
  attach "$copy" || { echo "FAIL $name: no loop device for the copy"; rm -f "$copy"; return 1; }
  if mount_at "$loop" "$mnt" "$(copy_mount_options "$kind")"; then
    if [ ! -f "$mnt/app/Info.plist" ]; then
      problems+=("Info.plist is gone")
    elif ! cmp -s "$mnt/app/Info.plist" "$new"; then
      problems+=("Info.plist: $(describe "$mnt/app/Info.plist" "$old" "$new"); expected $(stat -c %s "$new") new bytes")
    fi
    if [ "$links" = 2 ]; then
      if [ ! -f "$mnt/app/Linked.plist" ]; then
        problems+=("Linked.plist is gone")
      elif ! cmp -s "$mnt/app/Linked.plist" "$new"; then
        problems+=("Linked.plist: $(describe "$mnt/app/Linked.plist" "$old" "$new"); expected $(stat -c %s "$new") new bytes")
      fi
    fi
    for f in "$mnt/app"/* "$mnt/app"/.[!.]*; do
      [ -e "$f" ] || continue
      base=${f##*/}
      case $base in Info.plist|Linked.plist) continue ;; esac
      if ! [[ $base =~ ^Info\.plist\.Quorvel-[0-9a-z]{6}\.(tmp|bak)$ ]]; then
        problems+=("$base: an unexpected file beside the target")
      elif [[ $base == *.bak ]]; then
        # A backup: the old content, then its record.
        head -c "$(stat -c %s "$old")" "$f" | cmp -s - "$old" ||
          problems+=("$base: does not begin with the old content")
      elif ! cmp -s "$f" "$old" && ! cmp -s "$f" "$new"; then
        problems+=("$base: $(describe "$f" "$old" "$new")")
      fi
    done
    unmount "$mnt"
  else
    problems+=("the copy won't mount: $(head -c 200 "$scratch/mount.err")")
  fi
  detach "$loop"
  rm -f "$copy"

  if [ ${#problems[@]} = 0 ]; then
    echo "PASS $name"
    return 0
  fi
  local p
  for p in "${problems[@]}"; do echo "FAIL $name: $p"; done
  return 1
}

cases=(
  "one link, 20 KB, replaced through a temp file|20000|1"
  "one link, 5 MB, read in chunks, replaced through a temp file|5000000|1"
  "two links, 20 KB, rewritten in place|20000|2"
  "two links, 3 MB, rewritten in place|3000000|2"
)
for kind in ext4 xfs btrfs; do
  missing=$(tools_missing $kind)
  if [ -n "$missing" ]; then
    echo "SKIP $kind: $missing not installed"
    continue
  fi
  for c in "${cases[@]}"; do
    IFS='|' read -r label size links <<<"$c"
    run_case $kind "$label" "$size" "$links"
    case $? in
      0) ran=$((ran + 1)) ;;
      1) ran=$((ran + 1)); failures=$((failures + 1)) ;;
      2) break ;;  # the file system can't be had here: its other cases neither
    esac
  done
done

if [ $ran = 0 ]; then
  echo "power_loss.sh: skipped: none of ext4, XFS and btrfs can be made and mounted here"
  exit $skip
fi
echo "power_loss.sh: $failures of $ran cases failed"
[ $failures = 0 ]
