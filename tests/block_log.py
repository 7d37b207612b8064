#!/usr/bin/env python3
"""Serves one image file through FUSE as MOUNT/disk, and logs every write and
every flush that reaches it, in order, so that the device a loop device made
of it can be rebuilt as it stood at any moment (see power_cut.sh).

Usage: block_log.py serve IMAGE MOUNT LOG
       block_log.py records LOG   the number of records the log holds
       block_log.py cuts LOG FROM  where to cut the log from record FROM on:
                                   at each flush, and half-way between two
       block_log.py build LOG BASE N OUT
                                   OUT is BASE with the log's first N records'
                                   writes made on it

The log is a sequence of records: b"W", the offset and the length (eight
bytes each, least significant first), then the bytes written; or b"F", a
flush (an fsync of the file, which is what a loop device turns a flush of
its own into). Writes reach the image and the log in the order they arrive;
the file is opened without a page cache of FUSE's own (direct_io), so that
each write the loop device makes arrives as it makes it.
"""
import errno
import os
import stat
import struct
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class BlockLog(Operations):
    def __init__(self, image, log):
        self.image = os.open(image, os.O_RDWR)
        self.log = open(log, "ab", buffering=0)
        self.mutex = threading.Lock()

    def _log(self, data):
        self.log.write(data)

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path != "/disk":
            raise FuseOSError(errno.ENOENT)
        size = os.fstat(self.image).st_size
        return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": size}

    def readdir(self, path, fh):
        return [".", "..", "disk"]

    def open(self, path, flags):
        if path != "/disk":
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        return os.pread(self.image, size, offset)

    def write(self, path, data, offset, fh):
        with self.mutex:
            os.pwrite(self.image, data, offset)
            self._log(b"W" + struct.pack("<QQ", offset, len(data)) + data)
        return len(data)

    def truncate(self, path, length, fh=None):
        raise FuseOSError(errno.EPERM)

    def fsync(self, path, datasync, fh):
        with self.mutex:
            self._log(b"F")
        return 0

    def flush(self, path, fh):
        return 0


def records(log):
    """The log's records: ("W", offset, bytes) or ("F",)."""
    with open(log, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        kind = data[at:at + 1]
        if kind == b"F":
            yield ("F",)
            at += 1
        elif kind == b"W" and at + 17 <= len(data):
            offset, length = struct.unpack("<QQ", data[at + 1:at + 17])
            if at + 17 + length > len(data):
                return  # cut short by the daemon's end: not a whole write
            yield ("W", offset, data[at + 17:at + 17 + length])
            at += 17 + length
        else:
            return


def cuts(log, first):
    """Record counts to cut at: each flush from record `first` on, the
    midpoint of the writes between two flushes, and the end."""
    points = []
    last = first
    all_records = list(records(log))
    for i in range(first, len(all_records)):
        if all_records[i][0] == "F":
            if i - last > 1:
                points.append((last + i) // 2)
            points.append(i + 1)
            last = i + 1
    if len(all_records) > last:
        points.append(len(all_records))
    return sorted(set(points))


def build(log, base, n, out):
    with open(base, "rb") as src, open(out, "wb") as dst:
        while True:
            chunk = src.read(1 << 20)
            if not chunk:
                break
            dst.write(chunk)
    image = os.open(out, os.O_RDWR)
    for i, record in enumerate(records(log)):
        if i >= n:
            break
        if record[0] == "W":
            os.pwrite(image, record[2], record[1])
    os.close(image)


def main():
    command = sys.argv[1]
    if command == "serve":
        image, mount, log = sys.argv[2:5]
        FUSE(BlockLog(image, log), mount, foreground=True, nothreads=True, direct_io=True,
             allow_other=True)
    elif command == "records":
        print(sum(1 for _ in records(sys.argv[2])))
    elif command == "cuts":
        print(" ".join(str(p) for p in cuts(sys.argv[2], int(sys.argv[3]))))
    elif command == "build":
        build(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
