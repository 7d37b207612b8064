#!/usr/bin/env python3
"""Times Quorvel against `cp` of the same file and against a one-pass
yardstick, in time and in peak memory.

For each size and each encoding the program reads (UTF-8 with and without a
mark, UTF-16 LE and BE, a single-byte code page; LF and CR LF line ends) it
generates a property list, then runs the program, `cp` and the yardstick in
turn (A B C A B C ...), each on a fresh copy and under /usr/bin/time for its
peak resident memory, and prints one table of medians with the ratios and
the bounds:

  20 KB                at most 1.1 x cp's time
  100 MB and more, LF  at most 1.3 x the yardstick's time, peak at most 8 MiB
  100 MB, CR LF        at most 3.5 x cp's time

The yardstick is a minimal C program, built here with the system's C
compiler: it reads the file through one reused 1 MiB buffer, turns each LF
(not already after a CR) into CR LF, unit by unit in UTF-16, writes a temp
file beside the file and renames it over the file. It validates nothing and
searches nothing, so nothing that does the whole job can be much faster.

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

SMALL_BOUND = 1.1      # x cp, 20 KB
ONE_PASS_BOUND = 1.3   # x the yardstick, 100 MB and more with LF ends
PEAK_BOUND_MIB = 8.0   # peak memory, 100 MB and more with LF ends
CRLF_BOUND = 3.5       # x cp, 100 MB with CR LF ends

YARDSTICK_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>
/* one-pass FILE WIDTH(1|2) BIG(0|1) */
int main(int argc, char **argv) {
    if (argc != 4) return 2;
    const char *path = argv[1];
    int width = atoi(argv[2]), big = atoi(argv[3]);
    static unsigned char in[1 << 20], out[2 << 20];
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.onepass-XXXXXX", path);
    int from = open(path, O_RDONLY), to = mkstemp(temp);
    if (from < 0 || to < 0) return 1;
    unsigned previous = 0;
    unsigned char carry = 0;
    int carried = 0;
    for (;;) {
        ssize_t n = read(from, in + carried, sizeof in - carried);
        if (n < 0) return 1;
        if (n == 0) break;
        if (carried) in[0] = carry;
        size_t have = (size_t)n + carried, used = have - have % width, o = 0;
        if (width == 1) {
            /* runs between line ends go out whole */
            for (size_t i = 0; i < used;) {
                unsigned char *nl = memchr(in + i, '\n', used - i);
                size_t end = nl ? (size_t)(nl - in) : used;
                memcpy(out + o, in + i, end - i);
                o += end - i;
                if (end > i) previous = in[end - 1];
                if (!nl) break;
                if (previous != '\r') out[o++] = '\r';
                out[o++] = '\n';
                previous = '\n';
                i = end + 1;
            }
        } else {
            /* the same, finding each LF unit through its 0A byte */
            for (size_t i = 0; i < used;) {
                size_t found = used;
                for (unsigned char *p = in + i; (p = memchr(p, '\n', (size_t)(in + used - p))); ++p) {
                    size_t k = (size_t)(p - in);
                    if (big ? (k % 2 == 1 && in[k - 1] == 0) : (k % 2 == 0 && in[k + 1] == 0)) {
                        found = big ? k - 1 : k;
                        break;
                    }
                }
                memcpy(out + o, in + i, found - i);
                o += found - i;
                if (found > i)
                    previous = big ? (in[found - 2] << 8 | in[found - 1]) : (in[found - 2] | in[found - 1] << 8);
                if (found == used) break;
                if (previous != '\r') {
                    out[o++] = big ? 0 : '\r';
                    out[o++] = big ? '\r' : 0;
                }
                out[o++] = in[found];
                out[o++] = in[found + 1];
                previous = '\n';
                i = found + 2;
            }
        }
        carried = (int)(have - used);
        if (carried) carry = in[used];
        for (size_t done = 0; done < o;) {
            ssize_t w = write(to, out + done, o - done);
            if (w <= 0) return 1;
            done += (size_t)w;
        }
    }
    if (close(to) != 0 || rename(temp, path) != 0) return 1;
    return 0;
}
"""


def build_yardstick(scratch):
    """The one-pass yardstick, built with the system's C compiler, or None."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        return None
    source = os.path.join(scratch, "onepass.c")
    binary = os.path.join(scratch, "onepass")
    with open(source, "w") as f:
        f.write(YARDSTICK_C)
    built = subprocess.run([compiler, "-O2", "-o", binary, source],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return binary if built.returncode == 0 else None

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


# Values as real property lists hold them: versions, flags, identifiers,
# usage descriptions in non-Latin scripts, a dash and a copyright sign, an
# emoji. The ASCII ones alone where the encoding can hold nothing else.
REAL_VALUES = ["1.0", "com.example.app", "Example", "\u30ab\u30e1\u30e9\u3092\u4f7f\u7528",
               "\u2014 \u00a9 2026", "\U0001F600 OK", "\u5b9a\u4f4d", "APPL", "????"]
ASCII_VALUES = ["1.0", "com.example.app", "Example", "APPL", "public.app-category"]


def real_plist_text(size, line_end, non_ascii):
    """A property list shaped as real ones are: one key or value a line,
    lines of 8 to 35 bytes, non-Latin scripts in some values."""
    head = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<plist version="1.0">', "<dict>"]
    tail = ["</dict>", "</plist>", ""]
    values = REAL_VALUES if non_ascii else ASCII_VALUES
    parts = [line_end.join(head) + line_end]
    total = len(parts[0])
    i = 0
    while total < size:
        key = "\t<key>NSKey%05d</key>" % (i % 100000)
        if i % 7 == 3:
            value = "\t<true/>"
        elif i % 7 == 5:
            value = "\t<integer>%d</integer>" % (i % 1000)
        else:
            value = "\t<string>%s</string>" % values[i % len(values)]
        piece = key + line_end + value + line_end
        parts.append(piece)
        total += len(piece.encode("utf-8"))
        i += 1
    parts.append(line_end.join(tail))
    return "".join(parts)


TEXTS = {"generated": plist_text, "real-shaped": real_plist_text}


# name, how the text is encoded, the locale the program runs under, and the
# yardstick's unit width and byte order
ENCODINGS = [
    ("UTF-8 with mark", lambda t: b"\xef\xbb\xbf" + t.encode("utf-8"), "C.UTF-8", "1", "0"),
    ("UTF-8 without mark", lambda t: t.encode("utf-8"), "C.UTF-8", "1", "0"),
    ("UTF-16 LE", lambda t: b"\xff\xfe" + t.encode("utf-16-le"), "C", "2", "0"),
    ("UTF-16 BE", lambda t: b"\xfe\xff" + t.encode("utf-16-be"), "C", "2", "1"),
    ("single-byte (C locale)", lambda t: t.encode("latin-1"), "C", "1", "0"),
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


def bench_one(program_dir, template, runs, locale, yardstick):
    """Medians of (seconds, peak KB) for Quorvel, cp and the yardstick (or None)."""
    target = os.path.join(program_dir, "Info.plist")
    copy = os.path.join(program_dir, "copy.plist")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": locale}
    program = os.path.join(program_dir, "Quorvel")
    ours, theirs, one_pass = [], [], []
    for _ in range(runs):
        shutil.copyfile(template, target)
        ours.append(measure([program, target], env))
        if os.path.exists(copy):
            os.unlink(copy)
        theirs.append(measure(["cp", template, copy], env))
        if yardstick:
            shutil.copyfile(template, target)
            binary, width, big = yardstick
            one_pass.append(measure([binary, target, width, big], env))
    os.unlink(target)
    os.unlink(copy)
    median = lambda xs: (statistics.median(x[0] for x in xs), statistics.median(x[1] for x in xs))
    return median(ours), median(theirs), median(one_pass) if one_pass else None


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
    parser.add_argument("--texts", default="generated,real-shaped",
                        help="which texts: generated (long lines, one non-ASCII letter), "
                             "real-shaped (short lines, non-Latin scripts)")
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
        yardstick = build_yardstick(scratch)
        if not yardstick:
            print("(no C compiler: the one-pass yardstick is left out)")

        print("%-11s %-24s %-5s %7s | %8s %8s %8s | %6s %6s | %8s  %s" % (
            "text", "encoding", "ends", "size", "Quorvel", "cp", "one-pass", "x cp", "x one", "peak",
            "bounds"))
        runs = [(text, size, encoding, ends)
                for size in [parse_size(s) for s in args.sizes.split(",")]
                for text in args.texts.split(",")
                for encoding in ENCODINGS if args.only in encoding[0]
                for ends in (("LF", "\n"), ("CRLF", "\r\n"))]
        for text, size, (name, encode, locale, width, big), (ends, line_end) in runs:
            data = encode(TEXTS[text](size, line_end, "single" not in name))
            with open(template, "wb") as f:
                f.write(data)
            (t, m), (cp_t, _), one = bench_one(
                scratch, template, args.runs, locale,
                (yardstick, width, big) if yardstick else None)
            length = len(data)
            peak_mib = m / 1024
            verdict = []
            if size <= 20 * 1000:
                verdict.append("time %s" % ("ok" if t / cp_t <= SMALL_BOUND else "OVER"))
            if size >= 100 * 1000 ** 2 and ends == "LF":
                if one:
                    verdict.append("time %s" % (
                        "ok" if t / one[0] <= ONE_PASS_BOUND else "OVER"))
                verdict.append("memory %s" % ("ok" if peak_mib <= PEAK_BOUND_MIB else "OVER"))
            if size == 100 * 1000 ** 2 and ends == "CRLF":
                verdict.append("time %s" % ("ok" if t / cp_t <= CRLF_BOUND else "OVER"))
            print("%-11s %-24s %-5s %7s | %7.3fs %7.3fs %8s | %5.2fx %6s | %7.1fM  %s" % (
                text, name, ends, human(length), t, cp_t,
                "%7.3fs" % one[0] if one else "-", t / cp_t,
                "%5.2fx" % (t / one[0]) if one else "-", peak_mib,
                ", ".join(verdict)), flush=True)
            os.unlink(template)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
