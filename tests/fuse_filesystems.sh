#!/usr/bin/env bash
# The file systems served through FUSE that users keep their files on: NTFS
# (ntfs-3g), exFAT (exfat-fuse) and FAT (fusefat), each made in an image on
# a loop device, a folder mirrored by bindfs, and a folder over SSH (sshfs,
# to an SSH server this script starts on the loopback, with a host key and
# a client key of its own). None of them takes renameat2's flags or gives
# unnamed temp files: the save writes a named temp file and renames it over
# the target after a last check of its version, and rewrites a hard-linked
# target in place behind a backup. On the one KIND given, whole runs of the
# program, each checked for its status, both outputs, the exact bytes of the
# target and of every other link to it, and what is left beside the target
# and in the run's temp folder (TMPDIR, a folder of the script's own):
#
#  1. A target with one link, one with two hard links (where the file
#     system makes them) and one reached through a symbolic link (made on
#     the file system where it has them, else on the machine's own disk,
#     pointing into the mount): patched once, nothing printed, nothing left.
#  2. A plain target patched while strace records what the daemon does
#     (for sshfs, the SFTP server): it never hides the target under a
#     .fuse_hidden name, which would leave the target's name empty for a
#     moment, nor moves or removes that name but by the save's one rename
#     over it.
#  3. A run killed at each of its system calls in turn (strace kills it as
#     the call starts), from its first open of the target on, for the target
#     with one link and the hard-linked one: the target holds the old or the
#     new content, or is torn beside a backup that holds the old; any file
#     beside it is one of the save's own. The file system is then unmounted
#     and mounted again, as after a crash, and the next run must patch what
#     it finds once (the old content, put back from the backup where the
#     target was torn, or the new content once more), quietly, and leave
#     nothing of the save's own anywhere.
#  4. Beside a backup that a killed rewrite left, a run that gets no locks
#     (strace makes flock fail with ENOLCK) can't tell whether the backup's
#     run is alive: it fails naming the backup and leaves both files; the
#     next run, with locks, puts the backup back and patches.
#  5. A shared lock on a torn target, held for a moment: the run waits it
#     out, puts the backup back and patches.
#  6. A backup with one field of its record damaged, each in turn, or cut
#     short by one byte: the run fails naming it, and leaves both files as
#     they were.
#  7. Another user's backup (where the file system keeps owners): never put
#     back; the run fails naming it and leaves the target; beside the new
#     content it goes, and the run patches.
# A case that can't apply to the file system (no hard links, no owners) says
# so and the others go on.
#
# Usage: fuse_filesystems.sh KIND PROGRAM SCRATCH-DIR
#   KIND: ntfs, exfat, fat, bindfs or sshfs
# Exits 77 (skipped) only when not run as root, without /dev/fuse, or,
# for the kinds made in an image, without loop devices; a file system that
# can't be made or mounted otherwise is a failure.
set -uo pipefail
kind=$1
program=$2
scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
skip=77
me="fuse_filesystems.sh $kind"

skipped() { echo "$me: skipped: $*"; exit $skip; }
broken() { echo "FAIL $kind: $*"; exit 1; }
case $kind in
  ntfs | exfat | fat) in_image=yes ;;
  bindfs | sshfs) in_image= ;;
  *) echo "usage: fuse_filesystems.sh ntfs|exfat|fat|bindfs|sshfs PROGRAM SCRATCH-DIR" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] || skipped "needs root to mount"
[ -c /dev/fuse ] || skipped "no /dev/fuse"
if [ -n "$in_image" ]; then
  command -v losetup >/dev/null && [ -e /dev/loop-control ] || skipped "no loop devices"
fi
command -v strace >/dev/null || broken "strace is not installed"

# ---- Cleaning up on every way out ----------------------------------------
source "$here/loop_devices.sh"
daemon=  # the FUSE daemon's process id, while it runs
sshd=    # the SSH server's
watch=   # a strace watching the daemon's calls, while it runs
mnt=

# stop_daemon: waits for the FUSE daemon to end after its unmount (a while,
# then it is ended), so that no two daemons ever serve one device.
stop_daemon() {
  [ -n "$daemon" ] || return 0
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  daemon=
}
mounted() { [ -n "$(findmnt -n -o FSTYPE --mountpoint "$1" 2>/dev/null)" ]; }
cleanup() {
  if [ -n "$watch" ]; then
    kill "$watch" 2>/dev/null
    wait "$watch" 2>/dev/null
  fi
  if [ -n "$mnt" ] && mounted "$mnt"; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  fi
  stop_daemon
  release_all
  if [ -n "$sshd" ]; then
    kill "$sshd" 2>/dev/null
    wait "$sshd" 2>/dev/null
  fi
  # Never into a mount that would not go.
  [ -n "${QUORVEL_KEEP_SCRATCH:-}" ] || rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- The program, its insertion file, its temp folder -------------------
rm -rf --one-file-system "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd -P)  # the reports name real paths
mkdir -p "$scratch/bin" "$scratch/plain" "$scratch/tmp" "$scratch/host" "$scratch/mnt"
mnt=$scratch/mnt
tmp=$scratch/tmp
quorvel=$scratch/bin/Quorvel
cp "$program" "$quorvel"
printf '\t<key>FuseCheck</key>\n\t<string>inserted</string>\n' >"$scratch/bin/Quorvel_config.txt"
# Built with AddressSanitizer: its own calls can move the nth call of a
# name past the end of a run, which then ends whole; and LeakSanitizer
# can't work under strace.
sanitized=
grep -qaF __asan_init "$quorvel" && sanitized=yes

# run TARGET [STRACE-OPTION...]: the program on TARGET, under strace with
# those options where there are any; its status in $status, its outputs in
# $scratch/out and $scratch/err.
run() {
  local target=$1 wrapper=()
  shift
  [ $# -gt 0 ] && wrapper=(strace -f -qq "$@")
  # (Grouped, so that the shell does not tell of a killed run.)
  { TMPDIR=$tmp LC_ALL=C ASAN_OPTIONS=detect_leaks=0 "${wrapper[@]}" "$quorvel" "$target" \
    >"$scratch/out" 2>"$scratch/err" </dev/null; } 2>/dev/null
  status=$?
}

# The target: about 600 KB, so that a rewrite in place writes its new
# content in a few pieces, and a run killed between two leaves it torn.
# What the program makes of it on the machine's own disk is what it must
# make of it on each file system: new, and twice for the new content
# patched once more.
old=$scratch/plain/old new=$scratch/plain/new twice=$scratch/plain/twice
make_target 600000 "$old"
cp "$old" "$new"
run "$new" && [ ! -s "$scratch/out" ] && cp "$new" "$twice" && run "$twice" &&
  [ ! -s "$scratch/out" ] || broken "the program failed on the machine's own disk"
cmp -s "$old" "$new" && broken "the program left the target as it was"

# ---- Problems and verdicts -----------------------------------------------
failures=0
passes=0
problems=()
problem() { problems+=("$*"); }
# verdict CASE [WHAT]: the case passes with what it saw, or fails with each
# of its problems.
verdict() {
  local p
  if [ ${#problems[@]} = 0 ]; then
    echo "PASS $kind, $1${2:+: $2}"
    passes=$((passes + 1))
  else
    for p in "${problems[@]}"; do echo "FAIL $kind, $1: $p"; done
    failures=$((failures + 1))
  fi
  problems=()
}
not_here() { echo "N/A  $kind, $1: $2"; }

outputs() {  # how the last run ended, for a problem
  printf "status %s, output '%s', errors '%s'" "$status" \
    "$(head -c 300 "$scratch/out" | tr '\r\n' '  ')" "$(head -c 300 "$scratch/err" | tr '\r\n' '  ')"
}
expect_quiet() {  # expect_quiet WHICH: the last run ended with status 0, printing nothing
  [ "$status" = 0 ] && [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] ||
    problem "$1 ended with $(outputs), not quietly"
}
expect_report() {  # expect_report WHICH LINE: the last run failed with LINE and nothing else
  if [ "$status" != 1 ] || ! printf '%s\r\n' "$2" | cmp -s - "$scratch/out" || [ -s "$scratch/err" ]; then
    problem "$1 ended with $(outputs), not status 1 and '$2'"
  fi
}

# What the cases find is read where the file system keeps it. The kernel
# knows each hard link of a file served through FUSE as a file of its own,
# so that what is written through one link is not seen in what it keeps of
# another (its pages; for bindfs and sshfs, its size too, for a second or
# more). So a file in an image is read through the mount once its pages are
# let go (ntfs-3g asks the kernel to keep no sizes), and one that bindfs or
# sshfs serves is read in the folder served.
# stored PATH: where the file system keeps what PATH names.
stored() {
  if [ -z "$in_image" ] && [[ $1 == "$mnt"/* ]]; then
    echo "$src${1#"$mnt"}"
  else
    echo "$1"
  fi
}
# same FILE OTHER: whether the two hold the same bytes, as the file system
# has them.
same() {
  local a b
  a=$(stored "$1") b=$(stored "$2")
  dd if="$a" iflag=nocache count=0 status=none 2>/dev/null
  dd if="$b" iflag=nocache count=0 status=none 2>/dev/null
  cmp -s "$a" "$b"
}
exists() { [ -e "$(stored "$1")" ]; }
size_of() { stat -c %s "$(stored "$1")"; }
# what FILE: what a target holds.
what() {
  if ! exists "$1"; then echo gone
  elif same "$1" "$old"; then echo old
  elif same "$1" "$new"; then echo new
  elif same "$1" "$twice"; then echo twice
  else echo "torn ($(size_of "$1") bytes)"
  fi
}
expect_bytes() {  # expect_bytes FILE EXPECTED LABEL
  same "$1" "$2" || problem "$3 holds $(what "$1"), not $(what "$2")"
}
others() {  # others DIR NAME...: the names in DIR but those given, one a line
  local dir f base n keep
  dir=$(stored "$1")
  shift
  for f in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    base=${f##*/}
    keep=yes
    for n in "$@"; do [ "$base" = "$n" ] && keep=; done
    [ -n "$keep" ] && echo "$base"
  done
}
expect_nothing_left() {  # expect_nothing_left DIR NAME...: DIR holds those names only, the temp folder none
  local left
  left=$(others "$@" | tr '\n' ' ')
  [ -z "$left" ] || problem "left beside the target: $left"
  left=$(others "$tmp" | tr '\n' ' ')
  [ -z "$left" ] || problem "left in the temp folder: $left"
}
own_name='^Info\.plist\.Quorvel-[0-9a-z]{6}\.(tmp|bak|part)$'

# ---- The file system -------------------------------------------------------
src=$scratch/src  # the folder bindfs mirrors and sshfs reaches
loop=
port=
ssh=$scratch/ssh
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The SSH server: on the loopback, at a free port, with its own host key
# and the one client key it lets in, as root (whose files sshfs then
# handles). A port taken between the look and the listen is tried again
# with another. It needs the empty folder /run/sshd, which the system's
# own SSH service makes as it starts, and which is made here where it is
# missing and then left, as a run of that service leaves it: another test
# of this kind on the machine may be using it. (Not in a mount namespace
# with a /run of its own: such a namespace would hold a copy of every mount
# on the machine for as long as the server runs, and keep the file systems
# that others unmount meanwhile alive, their devices held.)
start_sshd() {
  local try i
  mkdir -p "$ssh"
  [ -d /run/sshd ] || mkdir -m 0755 -p /run/sshd || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$ssh/host_key" &&
    ssh-keygen -q -t ed25519 -N '' -f "$ssh/client_key" &&
    cp "$ssh/client_key.pub" "$ssh/authorized_keys" || return 1
  for try in 1 2 3 4 5; do
    port=$(free_port) || return 1
    cat >"$ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey "$ssh/host_key"
AuthorizedKeysFile "$ssh/authorized_keys"
PidFile none
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
Subsystem sftp internal-sftp
EOF
    : >"$ssh/sshd.log"
    /usr/sbin/sshd -D -f "$ssh/sshd_config" -E "$ssh/sshd.log" </dev/null &
    sshd=$!
    for ((i = 0; i < 200; i++)); do
      grep -q "Server listening on 127.0.0.1 port $port" "$ssh/sshd.log" && return 0
      kill -0 "$sshd" 2>/dev/null || break
      sleep 0.05
    done
    kill "$sshd" 2>/dev/null
    wait "$sshd" 2>/dev/null
    sshd=
  done
  return 1
}

# make_fs: the file system, made (in an image on a loop device), or the
# folder it serves, and what serves it.
make_fs() {
  if [ -n "$in_image" ]; then
    truncate -s 64M "$scratch/$kind.img"
    attach "$scratch/$kind.img" || broken "no free loop device"
    case $kind in
      ntfs) mkntfs -F -Q -q "$loop" ;;
      exfat) mkfs.exfat "$loop" ;;
      fat) mkfs.vfat -F 32 "$loop" ;;  # FAT32, as on a memory stick
    esac >"$scratch/mkfs.log" 2>&1 || broken "mkfs failed: $(tail -n 3 "$scratch/mkfs.log" | tr '\n' ' ')"
  else
    mkdir -p "$src"
  fi
  if [ "$kind" = sshfs ]; then
    start_sshd || broken "the SSH server did not start: $(tail -n 3 "$ssh/sshd.log" 2>/dev/null | tr '\n' ' ')"
  fi
}

# mount_fs: the file system mounted at $mnt, its daemon kept in the
# foreground (as $daemon), so that an unmount can wait for its end.
mount_fs() {
  local command i type
  case $kind in
    ntfs) command=(ntfs-3g -o no_detach "$loop" "$mnt") ;;
    exfat) command=(mount.exfat-fuse -d "$loop" "$mnt") ;;
    fat) command=(fusefat -f -o rw+ "$loop" "$mnt") ;;
    bindfs) command=(bindfs -f "$src" "$mnt") ;;
    sshfs)
      command=(sshfs -f -F /dev/null -p "$port"
        -o "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,IdentityFile=$ssh/client_key"
        -o "IdentitiesOnly=yes,BatchMode=yes,LogLevel=ERROR"
        "root@127.0.0.1:$src" "$mnt") ;;
  esac
  "${command[@]}" >"$scratch/daemon.log" 2>&1 </dev/null &
  daemon=$!
  for ((i = 0; i < 600; i++)); do
    type=$(findmnt -n -o FSTYPE --mountpoint "$mnt" 2>/dev/null)
    case $type in
      fuse*)
        mounts+=("$mnt")
        # Served by this daemon, not by one gone.
        ls "$mnt" >/dev/null && kill -0 "$daemon" 2>/dev/null && return 0
        return 1 ;;
    esac
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  stop_daemon
  return 1
}
# device_free: whether no file system holds the loop device any more (an
# exclusive open fails while one does).
device_free() {
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL))' "$loop" 2>/dev/null
}
# unmount_fs: unmounted, its daemon ended, and, for an image, its device
# let go: a mount of a device that a file system still holds would be
# given that file system again, with no daemon to serve it.
unmount_fs() {
  local i
  umount "$mnt" || return 1
  forget "$mnt" mounts
  stop_daemon
  [ -n "$in_image" ] || return 0
  for ((i = 0; i < 200; i++)); do
    device_free && return 0
    sleep 0.05
  done
  echo "$me: $loop is still held once unmounted (by a mount in another mount namespace?)"
  return 1
}
remount() {
  unmount_fs && mount_fs
}

make_fs
mount_fs || broken "won't mount: $(tail -n 5 "$scratch/daemon.log" | tr '\n' ' ')"
echo "$me: $(findmnt -n -o SOURCE,FSTYPE --mountpoint "$mnt") at $mnt"
start=$(date +%s)

# What the file system has: hard links, symbolic links, owners.
mkdir "$mnt/probe"
echo probe >"$mnt/probe/file"
links=
reports_links=
if ln "$mnt/probe/file" "$mnt/probe/link" 2>"$scratch/probe.err"; then
  links=yes
  # The links the file system reports (sshfs, over SFTP, knows none), once
  # the kernel has let go of what it knew of the file.
  touch "$mnt/probe/file"
  for ((i = 0; i < 60; i++)); do
    [ "$(stat -c %h "$mnt/probe/file")" = 2 ] && { reports_links=yes; break; }
    sleep 0.05
  done
  if [ -z "$reports_links" ]; then
    no_links="the file system makes hard links, but reports $(stat -c %h "$mnt/probe/file") link for a file with two"
    echo "$me: $no_links"
  fi
else
  no_links=$(head -n 1 "$scratch/probe.err")
fi
symlinks=
if ln -s file "$mnt/probe/symlink" 2>"$scratch/probe.err"; then
  symlinks=yes
else
  no_symlinks=$(head -n 1 "$scratch/probe.err")
fi
owners=
chown 65534:65534 "$mnt/probe/file" 2>/dev/null
[ "$(stat -c %u "$mnt/probe/file")" = 65534 ] && owners=yes
rm -rf "$mnt/probe"

case_time() { echo "$(($(date +%s) - $1)) s"; }

# link FILE OTHER: OTHER made a hard link to FILE, and, where the file
# system tells links, FILE's links as it tells them now: the kernel keeps
# what it knew of FILE for a moment (bindfs), which a change of its times
# renews.
link() {
  local i
  ln "$1" "$2" && touch "$1" || return 1
  [ -n "$reports_links" ] || return 0
  for ((i = 0; i < 100; i++)); do
    [ "$(stat -c %h "$1")" = 2 ] && return 0
    sleep 0.05
  done
  problem "$1 does not show its second link"
}

# ---- 1. Patched once -------------------------------------------------------
one_link() {
  local t=$(date +%s)
  rm -rf "$mnt/one" && mkdir "$mnt/one" && cp "$old" "$mnt/one/Info.plist"
  run "$mnt/one/Info.plist"
  expect_quiet "the run"
  expect_bytes "$mnt/one/Info.plist" "$new" "the target"
  expect_nothing_left "$mnt/one" Info.plist
  verdict "a target with one link" "$(case_time "$t")"
}
# hard_linked OTHER WHAT: a target with a second hard link, patched; the
# other link then holds OTHER: the new content where the file system tells
# the links (the file is rewritten in place), the old where it makes hard
# links but tells every file it has one (sshfs: SFTP carries no link count),
# so that the target looks like any other and is replaced, as the README
# says, and as with sed -i there.
hard_linked() {
  local t=$(date +%s)
  rm -rf "$mnt/linked" && mkdir "$mnt/linked" && cp "$old" "$mnt/linked/Info.plist" &&
    link "$mnt/linked/Info.plist" "$mnt/linked/Linked.plist"
  run "$mnt/linked/Info.plist"
  expect_quiet "the run"
  expect_bytes "$mnt/linked/Info.plist" "$new" "the target"
  expect_bytes "$mnt/linked/Linked.plist" "$1" "its other link"
  expect_nothing_left "$mnt/linked" Info.plist Linked.plist
  verdict "$2" "$(case_time "$t")"
}
# Through a symbolic link, the target in a folder below the link's (sshfs
# reads no link that leads up or to an absolute path), on the file system
# or, where it has no symbolic links, on the machine's own disk: the real
# target is patched, the save's files are made beside it, and the link
# stays a link.
through_symlink() {
  local t=$(date +%s) where links_dir real
  rm -rf "$mnt/links" "$scratch/host/links"
  if [ -n "$symlinks" ]; then
    where="on the file system"
    links_dir=$mnt/links
  else
    where="on the machine's own disk (the file system has none: $no_symlinks)"
    links_dir=$scratch/host/links
  fi
  real=$mnt/links/real
  mkdir -p "$links_dir" "$real" && cp "$old" "$real/Info.plist"
  if [ -n "$symlinks" ]; then
    ln -s real/Info.plist "$links_dir/Info.plist"
  else
    ln -s "$real/Info.plist" "$links_dir/Info.plist"
  fi
  run "$links_dir/Info.plist"
  expect_quiet "the run"
  expect_bytes "$real/Info.plist" "$new" "the target"
  [ -L "$links_dir/Info.plist" ] || problem "the symbolic link is no longer one"
  expect_nothing_left "$real" Info.plist
  if [ -n "$symlinks" ]; then
    expect_nothing_left "$links_dir" Info.plist real
  else
    expect_nothing_left "$links_dir" Info.plist
  fi
  verdict "a target reached through a symbolic link $where" "$(case_time "$t")"
}
one_link
if [ -n "$reports_links" ]; then
  hard_linked "$new" "a target with two hard links"
else
  not_here "a target with two hard links" "no hard links here: $no_links"
  [ -n "$links" ] && hard_linked "$old" "a target with two hard links that the file system shows as one"
fi
through_symlink

# ---- 2. No file hidden behind the target's name ----------------------------
# Asked to rename a file over one that is still open, the FUSE library behind
# each of these daemons first renames the open one out of the way, to
# .fuse_hidden<digits> (removed once let go), and then does the rename asked
# for: between the two no file has the target's name, and after a power cut
# there the old content has only a name that no run looks for. The save lets
# go of the target before its rename over it. What the daemon does during one
# run on a plain target is recorded by strace, attached before the run
# starts, where the daemon's work can be read:
#  - bindfs and sshfs: the calls that move, link and remove files in the
#    folder served (bindfs's own; for sshfs, those of the SFTP server that
#    serves the mount). None may name a .fuse_hidden file, and none may move
#    or remove the target's name: the only call that touches it is the
#    rename of the save's temp file over it.
#  - ntfs, exfat and fat: every write of the daemon, to the device (where
#    NTFS and exFAT keep names in UTF-16) and to its log (exfat-fuse's -d,
#    fusefat's own), none of which may hold .fuse_hidden, in ASCII or
#    UTF-16; the save's temp file's name must be among them, to show that
#    the writes of the run were seen.
watch_log=$scratch/watch.log
# hex TEXT [UTF-16]: TEXT as strace -xx shows it, byte by byte, in ASCII or
# (with UTF-16) in UTF-16LE.
hex() {
  printf %s "$1" | od -An -tx1 -v | tr -d ' \n' |
    if [ -n "${2:-}" ]; then sed 's/../\\x&\\x00/g'; else sed 's/../\\x&/g'; fi
}
# descendants PID: the processes below PID, one a line.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# watch_start PID...: strace attached to those processes, their threads and
# the children they make; back once every thread is traced, false where one
# is not within half a minute.
watch_start() {
  local options pid task i traced
  if [ -n "$in_image" ]; then
    options=(-e trace=write,writev,pwrite64,pwritev,pwritev2 -s 1048576 -xx)
  else
    options=(-e trace=rename,renameat,renameat2,link,linkat,unlink,unlinkat)
  fi
  strace -f -qq -o "$watch_log" "${options[@]}" "${@/#/-p}" 2>"$scratch/watch.err" &
  watch=$!
  for ((i = 0; i < 600; i++)); do
    traced=yes
    for pid in "$@"; do
      for task in /proc/"$pid"/task/*; do
        [ "$(awk '$1 == "TracerPid:" { print $2 }' "$task/status" 2>/dev/null)" = "$watch" ] || traced=
      done
    done
    [ -n "$traced" ] && return 0
    kill -0 "$watch" 2>/dev/null || break
    sleep 0.05
  done
  watch_stop
  return 1
}
# watch_stop: strace detached, its log whole.
watch_stop() {
  [ -n "$watch" ] || return 0
  kill -INT "$watch" 2>/dev/null
  wait "$watch" 2>/dev/null
  watch=
}
# calls_named LOG: the calls in LOG, one a line: the call's name, then each
# path it names, in order, tab-separated.
calls_named() {
  awk '{
    line = $0; sub(/^[0-9]+ +/, "", line)
    if (line !~ /^[a-z0-9_]+\(/) next
    name = line; sub(/\(.*/, "", name); out = name
    while (match(line, /"[^"]*"/)) {
      out = out "\t" substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, RSTART + RLENGTH)
    }
    print out
  }' "$1"
}
# first_write HEX: the first write in the log that holds HEX (as strace -xx
# shows it): the call, and its bytes around HEX as text, with what is not
# printable (and the zeros of UTF-16) left out.
first_write() {
  local line call bytes
  line=$(grep -F -m 1 "$1" "$watch_log")
  call=${line%%\"*}
  bytes=$(printf '%s\n' "$line" | HEX=$1 awk '{
    hex = ENVIRON["HEX"]; s = index($0, "\"") + 1; p = index($0, hex)
    k = int((p - s) / 4); if (k > 30) k = 30
    part = substr($0, p - 4 * k, 4 * k + length(hex) + 120)
    sub(/".*/, "", part); print part }')
  printf '%s"...%s..."' "${call#* }" "$(printf '%b' "$bytes" | tr -d '\0' | tr -c '[:print:]' '.')"
}
nothing_hidden() {
  local t=$(date +%s) dir=$mnt/hidden target=$mnt/hidden/Info.plist
  local watched who="the daemon" name from to seen= calls=0 hits
  rm -rf "$dir" "$tmp" && mkdir "$dir" "$tmp" && cp "$old" "$target"
  if [ "$kind" = sshfs ]; then
    who="the SFTP server"  # a child of its connection's, below the SSH server
    watched=$(descendants "$sshd")
  else
    watched=$daemon
  fi
  if [ -z "$watched" ] || ! watch_start $watched; then
    problem "strace did not attach to $who (${watched:-none found}): $(head -c 300 "$scratch/watch.err" | tr '\n' ' ')"
    verdict "no file hidden behind the target's name"
    return
  fi
  run "$target"
  watch_stop
  expect_quiet "the run"
  expect_bytes "$target" "$new" "the target"
  expect_nothing_left "$dir" Info.plist
  if [ -n "$in_image" ]; then
    calls=$(grep -c '^[0-9]* *[a-z0-9_]*(' "$watch_log")
    for name in "$(hex .fuse_hidden)" "$(hex .fuse_hidden utf-16)"; do
      hits=$(grep -cF "$name" "$watch_log")
      [ "$hits" = 0 ] || problem "$hits of $who's writes hold .fuse_hidden, the first $(first_write "$name")"
    done
    grep -qF -e "$(hex Info.plist.Quor)" -e "$(hex Info.plist.Quor utf-16)" "$watch_log" && seen=yes
    [ -n "$seen" ] || problem "none of $who's $calls writes holds the name of the save's temp file"
  else
    while IFS=$'\t' read -r name from to; do
      calls=$((calls + 1))
      if [[ "$from$to" == *.fuse_hidden* ]]; then
        problem "$who named a hidden file: $name $from $to"
        continue
      fi
      case $name in
        rename*)
          if [[ ${from##*/} =~ ^Info\.plist\.Quorvel-[0-9a-z]{6}\.tmp$ ]] && [ "${to##*/}" = Info.plist ]; then
            seen=yes
          elif [ "${from##*/}" = Info.plist ]; then
            problem "$who moved the target's name away: $name $from $to"
          fi ;;
        unlink*)
          [ "${from##*/}" = Info.plist ] && problem "$who removed the target's name: $name $from" ;;
      esac
    done < <(calls_named "$watch_log")
    [ -n "$seen" ] || problem "among $who's $calls calls, none renames the save's temp file over the target"
  fi
  verdict "no file hidden behind the target's name" "$calls calls of $who traced; $(case_time "$t")"
}
nothing_hidden

# ---- The traced runs --------------------------------------------------------
# calls LOG TARGET: the calls of a traced run from its first open of TARGET
# for writing (the repair's: before it the run touches no file of the
# target's) to its end, one a line: the call's name, its number among the
# calls of that name (as strace's inject=NAME:when=N counts them), and the
# line; the calls that only map memory left out, since they change no file
# and a kill there leaves what a kill at the next call leaves.
calls() {
  awk -v target="\"$2\"" '
    { line = $0; sub(/^[0-9]+ +/, "", line) }
    line !~ /^[a-z_0-9]+\(/ { next }
    { name = line; sub(/\(.*/, "", name); n = ++count[name] }
    !started && name == "openat" && index(line, target) && index(line, "O_RDWR") { started = 1 }
    !started { next }
    name == "exit_group" { exit }
    name ~ /^(mmap|munmap|mremap|mprotect|madvise|brk)$/ { next }
    { printf "%s\t%d\t%s\n", name, n, line }' "$1"
}
# target_write LOG TARGET K: the number, among the traced run's writes, of
# the save's Kth write to the target it opened in place (its open for
# writing after the load's); nothing where there is none.
target_write() {
  awk -v target="\"$2\"" -v k="$3" '
    { line = $0; sub(/^[0-9]+ +/, "", line) }
    line !~ /^[a-z_0-9]+\(/ { next }
    { name = line; sub(/\(.*/, "", name); n = ++count[name] }
    name == "openat" && index(line, target) && !loaded && index(line, "O_RDONLY") { loaded = 1; next }
    name == "openat" && index(line, target) && loaded && fd == "" && index(line, "O_RDWR") {
      fd = line; sub(/.*= /, "", fd); next
    }
    fd != "" && name == "write" && index(line, "write(" fd ",") == 1 && --k == 0 { print n; exit }' "$1"
}

# ---- 3. A run killed at each of its calls ------------------------------------
# sweep LABEL LINKED: the kills on a target with one link, or, with LINKED,
# two hard links, and last a run that is not killed, whose next run, after
# the remount, must patch the new content once more. What goes wrong at
# many points is told once, with the points.
sweep() {
  local label=$1 linked=$2 t=$(date +%s)
  local dir=$mnt/sweep target=$mnt/sweep/Info.plist log=$scratch/trace.log
  local names=(Info.plist) kept=0 replaced=0 restorable=0 strays=0 kills=0
  local -A points=() counts=()
  local found=()  # the problems found, in the order first found
  [ -n "$linked" ] && names+=(Linked.plist)
  reset() {
    rm -rf "$dir" "$tmp" && mkdir "$dir" "$tmp" && cp "$old" "$target" &&
      { [ -z "$linked" ] || link "$target" "$dir/Linked.plist"; }
  }
  reset
  run "$target" -s 512 -o "$log"
  expect_quiet "the traced run"
  local list
  list=$(calls "$log" "$target")
  [ -n "$list" ] || problem "the traced run never opened the target for writing"
  list+=$'\n-\t0\ta run not killed'
  local name nth line now others f base backup_holds_old report backup i from next
  while IFS=$'\t' read -r name nth line; do
    [ -n "$name" ] || continue
    from=${#problems[@]}
    reset
    if [ "$name" = - ]; then
      run "$target"
      expect_quiet "the run"
    else
      kills=$((kills + 1))
      run "$target" -o /dev/null -e "inject=$name:signal=KILL:when=$nth"
    fi
    if [ "$name" = - ]; then
      :
    elif [ "$status" = 0 ] && [ -n "$sanitized" ]; then
      expect_quiet "a run that the nth call never came to (AddressSanitizer's own calls)"
    elif [ "$status" != 137 ]; then
      problem "the run ended with $(outputs), not by the kill"
    fi
    now=$(what "$target")
    # What it left beside the target, and in the temp folder.
    backup_holds_old=
    others=()
    for f in $(others "$dir" "${names[@]}"); do others+=("$dir/$f"); done
    for f in $(others "$tmp"); do others+=("$tmp/$f"); done
    for f in "${others[@]}"; do
      base=${f##*/}
      if ! [[ $base =~ $own_name ]]; then
        problem "$f is left, not of the save's own naming"
      elif [[ $base == *.bak ]]; then
        if [ "$(size_of "$f")" -gt "$(stat -c %s "$old")" ] &&
          head -c "$(stat -c %s "$old")" "$(stored "$f")" | cmp -s - "$old"; then
          backup_holds_old=yes
        else
          problem "a backup left does not begin with the old content"
        fi
      elif [[ $base == *.tmp ]]; then
        same "$f" "$old" || same "$f" "$new" ||
          problem "a temp file left holds $(what "$f"), neither the old nor the new content"
      fi
    done
    [ ${#others[@]} -gt 0 ] && [ "$name" != - ] && strays=$((strays + 1))
    case $now in
      old) kept=$((kept + 1)) ;;
      new) [ "$name" = - ] || replaced=$((replaced + 1)) ;;
      *)
        if [ -n "$backup_holds_old" ]; then
          restorable=$((restorable + 1))
        else
          problem "the target is $now, and no backup holds the old content"
        fi ;;
    esac
    if [ -n "$linked" ] && [ -z "$backup_holds_old" ] && ! same "$target" "$dir/Linked.plist"; then
      problem "the target holds $now, its other link $(what "$dir/Linked.plist")"
    fi
    cp "$(stored "$target")" "$scratch/killed"

    # As after a crash: unmounted and mounted again; then the next run.
    remount || broken "won't mount again: $(tail -n 5 "$scratch/daemon.log" | tr '\n' ' ')"
    same "$target" "$scratch/killed" ||
      problem "the target held $now, and $(what "$target") once mounted again"
    run "$target"
    next=patched
    if [ "$status" = 1 ] && [ ! -s "$scratch/err" ] &&
      report=$(tr -d '\r' <"$scratch/out") && [ "$(wc -l <"$scratch/out")" = 1 ] &&
      [[ $report =~ ^EFOpenError:\ Cannot\ open\ file\ \"(.*)\"\.\ (.*)$ ]]; then
      backup=${BASH_REMATCH[1]}
      next="failed: $report"
      if exists "$backup"; then
        problem "the next run failed, naming ${backup##*/}, which is there: '$report'"
      else
        problem "the next run failed, naming ${backup##*/}, which is not there: '$report'"
      fi
    else
      [ "$status" = 0 ] || next="ended with status $status"
      expect_quiet "the next run"
      if [ "$now" = new ]; then
        expect_bytes "$target" "$twice" "after the next run the target"
      else
        expect_bytes "$target" "$new" "after the next run the target"
      fi
    fi
    if [ -n "$linked" ] && ! same "$target" "$dir/Linked.plist"; then
      problem "after the next run the target holds $(what "$target"), its other link $(what "$dir/Linked.plist")"
    fi
    local before=${#problems[@]}
    expect_nothing_left "$dir" "${names[@]}"
    for ((i = before; i < ${#problems[@]}; i++)); do problems[i]="after the next run, ${problems[i]}"; done
    echo "     $([ "$name" = - ] && echo "not killed" || echo "killed at $name #$nth"): the target held $now${others:+, beside it ${others[*]##*/}}; the next run $next$([ ${#problems[@]} = "$from" ] || echo "; $((${#problems[@]} - from)) problems")"
    # This point's problems, told with the others' alike.
    for ((i = from; i < ${#problems[@]}; i++)); do
      [ -n "${counts[${problems[i]}]:-}" ] || found+=("${problems[i]}")
      counts[${problems[i]}]=$((${counts[${problems[i]}]:-0} + 1))
      [ "${counts[${problems[i]}]}" -le 3 ] && points[${problems[i]}]+="${points[${problems[i]}]:+; }$([ "$name" = - ] && echo "$line" || echo "$name #$nth (${line:0:100})")"
    done
    problems=("${problems[@]:0:from}")
  done <<<"$list"
  for f in "${found[@]}"; do
    problem "$f: at ${counts[$f]} of the points, among them ${points[$f]}"
  done
  [ "$kept" -gt 0 ] || problem "no kill left the old content"
  [ "$replaced" -gt 0 ] || problem "no kill left the new content"
  verdict "killed at each of $kills calls, $label" \
    "$kept kept the old content, $replaced the new, $restorable torn beside the backup; $strays left a file of the save's; $(case_time "$t")"
}
sweep "a target with one link" ""
if [ -n "$reports_links" ]; then
  sweep "a target with two hard links" yes
else
  not_here "killed at each call, a target with two hard links" "no hard links here: $no_links"
fi

# ---- The backup a killed rewrite in place leaves -----------------------------
# left_backup K: in $mnt/backup, the hard-linked target rewritten in place
# by a run killed at its Kth write of the target: 1 leaves the old content
# (made as long as the new), 2 a torn target, with the first piece new;
# the backup's path in $backup. False, with a problem, where it left none.
dir=$mnt/backup
target=$dir/Info.plist
left_backup() {
  local nth f
  rm -rf "$dir" "$tmp" && mkdir "$dir" "$tmp" && cp "$old" "$target" && link "$target" "$dir/Linked.plist"
  run "$target" -s 512 -o "$scratch/trace.log"
  nth=$(target_write "$scratch/trace.log" "$target" "$1")
  rm -rf "$dir" && mkdir "$dir" && cp "$old" "$target" && link "$target" "$dir/Linked.plist"
  if [ -z "$nth" ]; then
    problem "the run did not rewrite the hard-linked target in place (it made no write $1 to it)$( [ "$(stat -c %h "$target")" = 2 ] || echo ": the file system reports $(stat -c %h "$target") link for it")"
    return 1
  fi
  run "$target" -o /dev/null -e "inject=write:signal=KILL:when=$nth"
  [ "$status" = 137 ] || { problem "the run to kill at its write $1 of the target ended with $(outputs)"; return 1; }
  backup=
  for f in $(others "$dir" Info.plist Linked.plist); do backup=$dir/$f; done
  if [[ ${backup##*/} != *.bak ]] || [ -n "$(others "$tmp")" ]; then
    problem "the run killed at its write $1 of the target left '$(others "$dir" Info.plist Linked.plist | tr '\n' ' ')' beside it and '$(others "$tmp" | tr '\n' ' ')' in the temp folder, not one backup"
    return 1
  fi
  if [ "$1" -gt 1 ] && [[ $(what "$target") != torn* ]]; then
    problem "the run killed at its write $1 of the target left it $(what "$target"), not torn"
    return 1
  fi
  cp "$(stored "$target")" "$scratch/state.target"
  cp "$(stored "$backup")" "$scratch/state.backup"
}
# put_state: the target and the backup as the killed run left them, each
# written in place (the record names the target's file, not its name).
put_state() {
  cat "$scratch/state.target" >"$target"
  cat "$scratch/state.backup" >"$backup"
}
expect_untouched() {  # the target, its other link and the backup as they were
  expect_bytes "$target" "$scratch/state.target" "the target"
  expect_bytes "$dir/Linked.plist" "$scratch/state.target" "its other link"
  exists "$backup" || problem "the backup is gone"
  exists "$backup" && ! same "$backup" "$scratch/state.backup" && problem "the backup changed"
  expect_nothing_left "$dir" Info.plist Linked.plist "${backup##*/}"
}
expect_repaired() {  # the last run put the backup back and patched the old content
  expect_quiet "$1"
  expect_bytes "$target" "$new" "the target"
  expect_bytes "$dir/Linked.plist" "$new" "its other link"
  expect_nothing_left "$dir" Info.plist Linked.plist
}

# ---- 4. No locks beside a backup -----------------------------------------------
no_locks() {
  local t=$(date +%s)
  if left_backup 1; then
    run "$target" -o /dev/null -e inject=flock:error=ENOLCK
    expect_report "the run without locks" "EFOpenError: Cannot open file \"$backup\". No locks available"
    expect_untouched
    run "$target"
    expect_repaired "the next run, with locks"
  fi
  verdict "a run without locks beside a backup" "$(case_time "$t")"
}

# ---- 5. A shared lock held for a moment ------------------------------------------
# A reader holds the torn target for 0.2 s, confirmed holding before the
# run starts; the run is traced for its locks, to show that it met the
# reader's. A run that came after the reader was gone, or that gave up
# before it went (the save waits about a third of a second, which a loaded
# machine may not give the reader to end in), is tried again, a few times.
shared_lock() {
  local t=$(date +%s) try reader i waited= before
  if left_backup 2; then
    for try in 1 2 3 4 5 6 7 8; do
      put_state
      flock -s "$target" sleep 0.2 &
      reader=$!
      for ((i = 0; i < 500; i++)); do
        flock -n -x "$target" true || break
        sleep 0.01
      done
      run "$target" -o "$scratch/locks.log" -e trace=flock
      wait "$reader"
      if [ "$status" = 1 ] &&
        printf 'EFOpenError: Cannot open file "%s". Resource temporarily unavailable\r\n' "$backup" |
        cmp -s - "$scratch/out"; then
        before=${#problems[@]}
        expect_untouched  # gave up before the reader went
        [ ${#problems[@]} = "$before" ] || break
        continue
      fi
      before=${#problems[@]}
      expect_repaired "the run"
      [ ${#problems[@]} = "$before" ] || break
      grep -q 'LOCK_EX.* = -1 EAGAIN' "$scratch/locks.log" && { waited=$try; break; }
      rm -f "$backup"  # came after the reader had gone
      left_backup 2 || break
    done
    [ -n "$waited" ] || problem "in 8 tries, no run met the reader's lock and then patched"
  fi
  verdict "a shared lock held for a moment on a torn target" "${waited:+waited it out at try $waited; }$(case_time "$t")"
}

# ---- 6. A damaged record -----------------------------------------------------------
# flip FILE OFFSET: the byte at OFFSET inverted, in place.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ 0xFF)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
le64() {  # le64 FILE OFFSET: the little-endian number of 8 bytes at OFFSET
  od -An -tu8 -j "$2" -N8 --endian=little "$1" | tr -d ' '
}
damaged_record() {
  local t=$(date +%s) size length start name_length field offset
  if left_backup 2; then
    # The record's last bytes: its length, its hash and its mark; before
    # them the record, which begins with its mark.
    size=$(stat -c %s "$scratch/state.backup")
    length=$(le64 "$scratch/state.backup" $((size - 24)))
    start=$((size - 24 - length))
    name_length=$(le64 "$scratch/state.backup" $((start + 32)))
    local n=$name_length
    # Read as laid out: the target's name, and the sizes of the old and the
    # new content, where the fields below take them to be.
    if [ "$(dd if="$scratch/state.backup" bs=1 skip=$((start + 40)) count="$n" status=none)" != Info.plist ] ||
      [ "$(le64 "$scratch/state.backup" $((start + 40 + n)))" != "$(stat -c %s "$old")" ] ||
      [ "$(le64 "$scratch/state.backup" $((start + 56 + n)))" != "$(stat -c %s "$new")" ]; then
      problem "the record is not laid out as this case reads it"
    fi
    # The first byte of each field inverted, in turn.
    local fields=(
      "the first byte of the old content flipped:0"
      "a hash of a block of the new content flipped:$((start - 8))"
      "the record's first mark flipped:$start"
      "the device flipped:$((start + 8))"
      "the inode flipped:$((start + 16))"
      "the owner flipped:$((start + 24))"
      "the group flipped:$((start + 28))"
      "the name's length flipped:$((start + 32))"
      "the name flipped:$((start + 40))"
      "the old content's size flipped:$((start + 40 + n))"
      "the old content's hash flipped:$((start + 48 + n))"
      "the new content's size flipped:$((start + 56 + n))"
      "the hash of the block hashes flipped:$((start + 64 + n))"
      "the record's length flipped:$((size - 24))"
      "the record's hash flipped:$((size - 16))"
      "the last mark flipped:$((size - 8))"
      "the backup cut short by its last byte:cut"
    )
    for field in "${fields[@]}"; do
      offset=${field##*:}
      field=${field%:*}
      put_state
      if [ "$offset" = cut ]; then truncate -s -1 "$backup"; else flip "$backup" "$offset"; fi
      cp "$(stored "$backup")" "$scratch/damaged"
      run "$target"
      local before=${#problems[@]}
      expect_report "the run" "EFOpenError: Cannot open file \"$backup\". Input/output error"
      expect_bytes "$target" "$scratch/state.target" "the target"
      expect_bytes "$dir/Linked.plist" "$scratch/state.target" "its other link"
      exists "$backup" && same "$backup" "$scratch/damaged" || problem "the backup is gone or changed"
      expect_nothing_left "$dir" Info.plist Linked.plist "${backup##*/}"
      for ((i = before; i < ${#problems[@]}; i++)); do problems[i]="$field: ${problems[i]}"; done
    done
    # Whole again, the backup goes back.
    put_state
    run "$target"
    expect_repaired "the run on the whole backup"
  fi
  verdict "a backup whose record is damaged, field by field, or cut short" "$(case_time "$t")"
}

# ---- 7. Another user's backup ------------------------------------------------------
anothers_backup() {
  local t=$(date +%s)
  if left_backup 1; then
    chown 65534:65534 "$backup"
    [ "$(stat -c %u "$backup")" = 65534 ] || problem "the backup is not the other user's: $(stat -c %u "$backup")"
    run "$target"
    expect_report "the run" "EFOpenError: Cannot open file \"$backup\". File exists"
    expect_untouched
    # The rewrite had finished: the target holds the new content.
    cat "$new" >"$target"
    run "$target"
    expect_quiet "the run beside the new content"
    expect_bytes "$target" "$twice" "the target"
    expect_bytes "$dir/Linked.plist" "$twice" "its other link"
    expect_nothing_left "$dir" Info.plist Linked.plist
  fi
  verdict "another user's backup" "$(case_time "$t")"
}

if [ -n "$reports_links" ]; then
  no_locks
  shared_lock
  damaged_record
  if [ -n "$owners" ]; then
    anothers_backup
  else
    not_here "another user's backup" "the file system keeps no owners (a chown does not hold)"
  fi
else
  for c in "a run without locks beside a backup" "a shared lock held for a moment on a torn target" \
    "a backup whose record is damaged, field by field, or cut short" "another user's backup"; do
    not_here "$c" "no hard links here, so no rewrite in place and no backup: $no_links"
  done
fi

unmount_fs || broken "won't unmount"
echo "$me: $failures of $((failures + passes)) cases failed, in $(case_time "$start")"
[ $failures = 0 ]
