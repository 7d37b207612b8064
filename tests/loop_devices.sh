# Loop devices and mounts for the power tests (power_loss.sh, power_cut.sh)
# and the FUSE file systems' (fuse_filesystems.sh),
# sourced by each: what they attach and mount is kept in two lists, so that
# release_all undoes all of it on every way out, innermost first. Also the
# property lists of a given size that the tests patch.
mounts=()   # mount points, innermost last
loops=()    # attached loop devices

release_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null
  done
  for i in "${loops[@]}"; do
    command -v btrfs >/dev/null && btrfs device scan --forget "$i" >/dev/null 2>&1
    losetup -d "$i" 2>/dev/null
  done
  mounts=()
  loops=()
}

forget() {  # forget ENTRY ARRAY: drops ENTRY from the named array
  local -n list=$2
  local kept=() x
  for x in "${list[@]}"; do [ "$x" = "$1" ] || kept+=("$x"); done
  list=("${kept[@]}")
}
attach() {  # attach IMAGE: attaches it to a free loop device, named in $loop
  loop=$(losetup --find --show "$1") || return 1
  loops+=("$loop")
}
detach() {
  command -v btrfs >/dev/null && btrfs device scan --forget "$1" >/dev/null 2>&1
  losetup -d "$1"
  forget "$1" loops
}
mount_at() {  # mount_at DEVICE DIR [OPTIONS]; what mount said is in $scratch/mount.err
  mkdir -p "$2"
  mount ${3:+-o "$3"} "$1" "$2" 2>"$scratch/mount.err" || return 1
  mounts+=("$2")
}
unmount() {
  umount "$1"
  forget "$1" mounts
}

# make_target BYTES FILE: a property list of about BYTES bytes, LF ends.
make_target() {
  awk -v size="$1" 'BEGIN {
    printf "<plist><dict>\n"; total = 14
    for (i = 0; total < size - 17; i++) {
      line = sprintf("\t<key>k%d</key>\n\t<string>v%d</string>\n", i, i)
      printf "%s", line; total += length(line)
    }
    printf "</dict>\n</plist>\n"
  }' >"$2"
}
