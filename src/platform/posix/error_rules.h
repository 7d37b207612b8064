// How the POSIX file primitives read the errors of the calls they make:
// which refusal means what. Kept apart as plain functions of the error
// number, so that each rule can be held against its table in the tests,
// where no real file system gives the error. Defined in file_calls.cpp.
#pragma once

namespace platform::posix {

// What a refused flock() means.
enum class LockRefusal {
    held,      // another open file holds a conflicting lock
    no_locks,  // the file system has no locks (some network ones): nothing to take
    failed,    // anything else: the call itself failed
};
LockRefusal lock_refusal(int error);

// True where open(O_TMPFILE) failing with `error` means that the kernel or
// the file system has no unnamed files, so that a named one stands in.
bool lacks_unnamed_files(int error);

// True where renameat2() failing with `error` means that the kernel or the
// file system takes none of its flags (no exchange, no rename that keeps a
// file at the name), so that a plain rename stands in.
bool lacks_rename_flags(int error);

// True where fchmod() or fchown() failing with `error` means that the file
// system keeps no modes or owners (FAT, through FUSE): nothing to keep.
bool lacks_modes(int error);

// True where linking an unnamed file through /proc/self/fd failed with
// `error` because /proc is not there, so that the link by the descriptor
// itself is worth a try.
bool lacks_proc(int error);

}  // namespace platform::posix
