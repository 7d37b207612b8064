#!/usr/bin/env python3
"""Times Quorvel against `cp` of the same file, in time and in peak memory.

For each size and each encoding the program reads (UTF-8 with and without a
mark, UTF-16 LE and BE, a single-byte code page; LF and CR LF line ends) it
generates a property list, then runs the program and `cp` in turn (A B A B
...), each under /usr/bin/time for its peak resident memory, and prints one
table of medians with the ratios and the bounds:

  wall time    at most 1.5 x cp's
  peak memory  at most 1.3 x the file's size (100 MB and more)
  1 GB         at most 11 x the 100 MB time

  bench/run.py PROGRAM [--sizes 20K,1M,100M,1G] [--runs 5] [--dir DIR]
               [--only TEXT]   (only the encodings whose name holds TEXT)

Nothing is asserted: the table is for people. --smoke runs one tiny size once,
so that CI keeps the script working.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME_BOUND = 1.5
MEMORY_BOUND = 1.3
GROWTH_BOUND = 11.0

BLOCK = "\ufeff<key>QuorvelBuild</key>\n<string>r\u00e9sum\u00e9 42</string>\n"


def parse_size(text):
    units = {"K": 1000, "M": 1000 ** 2, "G": 1000 ** 3}
    text = text.strip().upper()
    return int(float(text[:-1]) * units[text[-1]]) if text[-1] in units else int(text)


def plist_text(size, line_end, non_ascii):
    """A property list of about `size` bytes (counted as UTF-8)."""
    head = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">',
            '<plist version="1.0">', "<dict>"]
    tail = ["</dict>", "</plist>", ""]
    word = "caf\u00e9" if non_ascii else "cafe"
    entry = ("\t<key>CFBundleEntry{0:08d}</key>" + line_end +
             "\t<string>" + word + " value {0} for the bundle</string>" + line_end)
    parts = [line_end.join(head) + line_end]
    total = len(parts[0])
    i = 0
    while total < size:
        piece = entry.format(i)
        parts.append(piece)
        total += len(piece) + (1 if non_ascii else 0)
        i += 1
    parts.append(line_end.join(tail))
    return "".join(parts)


# name, how the text is encoded, the locale the program runs under
ENCODINGS = [
    ("UTF-8 with mark", lambda t: b"\xef\xbb\xbf" + t.encode("utf-8"), "C.UTF-8"),
    ("UTF-8 without mark", lambda t: t.encode("utf-8"), "C.UTF-8"),
    ("UTF-16 LE", lambda t: b"\xff\xfe" + t.encode("utf-16-le"), "C"),
    ("UTF-16 BE", lambda t: b"\xfe\xff" + t.encode("utf-16-be"), "C"),
    ("single-byte (C locale)", lambda t: t.encode("latin-1"), "C"),
]


def measure(command, env):
    """Wall seconds and peak resident kilobytes of one run."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    lines = done.stderr.strip().splitlines()
    if done.returncode != 0 or not lines:
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr))
    return wall, int(lines[-1])


def bench_one(program_dir, template, runs, locale):
    target = os.path.join(program_dir, "Info.plist")
    copy = os.path.join(program_dir, "copy.plist")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": locale}
    program = os.path.join(program_dir, "Quorvel")
    ours, theirs = [], []
    for _ in range(runs):
        shutil.copyfile(template, target)
        ours.append(measure([program, target], env))
        if os.path.exists(copy):
            os.unlink(copy)
        theirs.append(measure(["cp", template, copy], env))
    os.unlink(target)
    os.unlink(copy)
    median = lambda xs, k: statistics.median(x[k] for x in xs)
    return median(ours, 0), median(ours, 1), median(theirs, 0), median(theirs, 1)


def human(n):
    for unit, factor in (("GB", 1000 ** 3), ("MB", 1000 ** 2), ("KB", 1000)):
        if n >= factor:
            return "%.0f %s" % (n / factor, unit)
    return "%d B" % n


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--sizes", default="20K,1M,100M")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=None, help="scratch folder (default: a temp folder)")
    parser.add_argument("--only", default="", help="only encodings whose name holds this text")
    parser.add_argument("--smoke", action="store_true", help="one tiny size, one run")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.runs = "20K", 1

    scratch = tempfile.mkdtemp(prefix="quorvel-bench-", dir=args.dir)
    try:
        shutil.copy(args.program, os.path.join(scratch, "Quorvel"))
        with open(os.path.join(scratch, "Quorvel_config.txt"), "w", encoding="utf-8") as f:
            f.write(BLOCK)
        template = os.path.join(scratch, "template.plist")

        rows = []
        hundred = {}
        print("%-24s %-5s %7s | %9s %9s %6s | %9s %6s  %s" % (
            "encoding", "ends", "size", "Quorvel", "cp", "time", "peak", "memory", "bounds"))
        for size in [parse_size(s) for s in args.sizes.split(",")]:
            for name, encode, locale in ENCODINGS:
                if args.only not in name:
                    continue
                for ends, line_end in (("LF", "\n"), ("CRLF", "\r\n")):
                    data = encode(plist_text(size, line_end, "single" not in name))
                    with open(template, "wb") as f:
                        f.write(data)
                    t, m, cp_t, _ = bench_one(scratch, template, args.runs, locale)
                    length = len(data)
                    time_ratio = t / cp_t
                    memory_ratio = m * 1024 / length
                    verdict = []
                    verdict.append("time ok" if time_ratio <= TIME_BOUND else "TIME OVER")
                    if length >= 100 * 1000 ** 2:
                        verdict.append("memory ok" if memory_ratio <= MEMORY_BOUND
                                       else "MEMORY OVER")
                    key = (name, ends)
                    if size == 100 * 1000 ** 2:
                        hundred[key] = t
                    if size == 1000 ** 3 and key in hundred:
                        growth = t / hundred[key]
                        verdict.append("growth %.1fx %s" % (
                            growth, "ok" if growth <= GROWTH_BOUND else "OVER"))
                    print("%-24s %-5s %7s | %8.3fs %8.3fs %5.2fx | %8.1fM %5.2fx  %s" % (
                        name, ends, human(length), t, cp_t, time_ratio, m / 1024,
                        memory_ratio, ", ".join(verdict)), flush=True)
                    rows.append((name, ends, length, t, cp_t, m))
                    os.unlink(template)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
