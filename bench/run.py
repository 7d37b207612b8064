#!/usr/bin/env python3
"""Times Quorvel against `cp` of the same file and against a one-pass
yardstick, plain and durable, in time and in peak memory; and a small target
against `sed -i`.

For each size and each encoding the program reads (UTF-8 with and without a
mark, UTF-16 LE and BE, a single-byte code page; LF and CR LF line ends) it
generates a property list, then runs the program, `cp`, the yardstick and
the durable yardstick in turn (A B C D A B C D ...), each on a fresh copy and
under /usr/bin/time for its peak resident memory, and prints one table of
medians with the ratios and the bounds, set against the durable yardstick,
which does what a save that survives a power cut must:

  20 KB                at most 1.15 x the durable yardstick's time
  100 MB and more, LF  at most 1.15 x the durable yardstick's time
  100 MB and more, CR LF  at most 1.0 x the durable yardstick's time
  every size           peak at most 8 MiB

The yardstick is a minimal C program, built here with the system's C
compiler: it reads the file through one reused 1 MiB buffer, turns each LF
(not already after a CR) into CR LF, unit by unit in UTF-16, writes a temp
file beside the file and renames it over the file. It validates nothing and
searches nothing, so nothing that does the whole job can be much faster. The
durable yardstick is the same source built with -DDURABLE: it also flushes
the temp file to the device (fsync) before the rename and the folder after
it, so that the rename itself is on the device.

After the table, a 4 KB target (UTF-8, LF) is patched by the program and by
GNU `sed -i` inserting one line before `</plist>`, each on a fresh copy, and
their median times are compared (time only; no bound). Then the same target
is patched alone in its folder and in a folder of 100,000 other files (an
asset folder, a build's output), in turns: the run beside them must take at
most 1.1 times as long, since the next run looks up the names of the save's
own files instead of listing the folder. Each turn of these two starts after
a sync, so that no run pays for the writes of an earlier copy.

  bench/run.py PROGRAM [--sizes 20K,1M,100M,1G] [--runs 5] [--dir DIR]
               [--only TEXT]   (only the encodings whose name holds TEXT)
               [--before EARLIER]
  bench/run.py PROGRAM --sed-in FOLDER [--runs 60]

--sed-in runs the 4 KB comparison with sed -i alone, with the target in
FOLDER (a file system served through FUSE, say: NTFS, exFAT, a share) and
the program and its insertion file in the scratch folder, as a user's are
on their own disk.

--before times an earlier build of the program in the same turns, and adds
its median and the ratio to it to each row, marking a row more than 5 %
slower than the earlier build.

Nothing is asserted: the table is for people. --smoke runs one tiny size once
(and the 4 KB comparisons once, among 1,000 files), so that CI keeps the
script working.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Bounds against the durable yardstick's time, and on peak memory.
SMALL_BOUND = 1.15     # 20 KB
LF_BOUND = 1.15        # 100 MB and more with LF ends
CRLF_BOUND = 1.0       # 100 MB and more with CR LF ends
PEAK_BOUND_MIB = 8.0   # every size
SED_SIZE = 4 * 1000    # the target patched by the program and by sed -i
CROWD = 100 * 1000     # the files beside the target in the crowded folder
CROWD_BOUND = 1.1      # the run among them against the run alone
BEFORE_BOUND = 1.05    # against an earlier build, with --before

YARDSTICK_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>
/* one-pass FILE WIDTH(1|2) BIG(0|1); built with -DDURABLE, it flushes the
   temp file before the rename and the folder after it */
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
#ifdef DURABLE
    if (fsync(to) != 0) return 1;
#endif
    if (close(to) != 0 || rename(temp, path) != 0) return 1;
#ifdef DURABLE
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash) *(slash == folder ? slash + 1 : slash) = 0;
    else strcpy(folder, ".");
    int dir = open(folder, O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) return 1;
#endif
    return 0;
}
"""


def build_yardsticks(scratch):
    """The one-pass yardstick, plain and durable, built with the system's C
    compiler, or None."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        return None
    source = os.path.join(scratch, "onepass.c")
    with open(source, "w") as f:
        f.write(YARDSTICK_C)
    binaries = []
    for name, flags in (("onepass", []), ("onepass-durable", ["-DDURABLE"])):
        binary = os.path.join(scratch, name)
        built = subprocess.run([compiler, "-O2"] + flags + ["-o", binary, source],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if built.returncode != 0:
            return None
        binaries.append(binary)
    return tuple(binaries)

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


def median(xs):
    """The median seconds and the median peak of (seconds, peak KB) runs."""
    return statistics.median(x[0] for x in xs), statistics.median(x[1] for x in xs)


def bench_one(program_dir, template, runs, locale, yardsticks, width, big, before):
    """Medians of (seconds, peak KB) for Quorvel, cp, the plain and the
    durable yardstick (both None without them), and the earlier build (None
    without one)."""
    target = os.path.join(program_dir, "Info.plist")
    copy = os.path.join(program_dir, "copy.plist")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": locale}
    program = os.path.join(program_dir, "Quorvel")
    ours, theirs, one_pass, durable, earlier = [], [], [], [], []
    for _ in range(runs):
        shutil.copyfile(template, target)
        ours.append(measure([program, target], env))
        if before:
            shutil.copyfile(template, target)
            earlier.append(measure([os.path.join(program_dir, "Quorvel-before"), target], env))
        if os.path.exists(copy):
            os.unlink(copy)
        theirs.append(measure(["cp", template, copy], env))
        if yardsticks:
            for binary, times in zip(yardsticks, (one_pass, durable)):
                shutil.copyfile(template, target)
                times.append(measure([binary, target, width, big], env))
    os.unlink(target)
    os.unlink(copy)
    earlier = median(earlier) if before else None
    if not yardsticks:
        return median(ours), median(theirs), None, None, earlier
    return median(ours), median(theirs), median(one_pass), median(durable), earlier


def bench_sed(program_dir, runs, target_dir=None):
    """Median seconds of the program and of GNU sed -i on a fresh copy of a
    small UTF-8 target with LF ends, in `target_dir` (default: beside the
    program), or None without GNU sed."""
    sed = shutil.which("sed")
    if not sed:
        return None
    version = subprocess.run([sed, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    if version.returncode != 0 or "GNU" not in version.stdout:
        return None
    template = os.path.join(program_dir, "sed-template.plist")
    target = os.path.join(target_dir or program_dir, "Info.plist")
    with open(template, "wb") as f:
        f.write(plist_text(SED_SIZE, "\n", True).encode("utf-8"))
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
    program = os.path.join(program_dir, "Quorvel")
    line = BLOCK.lstrip("\ufeff").splitlines()[0]
    ours, sed_times = [], []

    def fresh_copy():
        # A new file each time: fusefat refuses writes to a file that a
        # rename put in place.
        if os.path.exists(target):
            os.unlink(target)
        shutil.copyfile(template, target)
        os.sync()

    for _ in range(runs):
        fresh_copy()
        ours.append(measure([program, target], env))
        fresh_copy()
        sed_times.append(measure([sed, "-i", "/^<\\/plist>$/i " + line, target], env))
    os.unlink(target)
    os.unlink(template)
    return median(ours)[0], median(sed_times)[0]


def bench_crowded(program_dir, runs, crowd):
    """Median seconds of the program on a small UTF-8 target with LF ends
    alone in its folder, and among `crowd` empty files."""
    text = plist_text(SED_SIZE, "\n", True).encode("utf-8")
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
    folders = {}
    for kind in ("alone", "crowded"):
        folder = os.path.join(program_dir, kind)
        os.mkdir(folder)
        for name in ("Quorvel", "Quorvel_config.txt"):
            shutil.copy2(os.path.join(program_dir, name), os.path.join(folder, name))
        folders[kind] = folder
    for i in range(crowd):
        open(os.path.join(folders["crowded"], "asset%06d.png" % i), "wb").close()
    times = {kind: [] for kind in folders}
    for _ in range(runs):
        for kind, folder in folders.items():
            target = os.path.join(folder, "Info.plist")
            with open(target, "wb") as f:
                f.write(text)
            os.sync()
            times[kind].append(measure([os.path.join(folder, "Quorvel"), target], env))
    for folder in folders.values():
        shutil.rmtree(folder, ignore_errors=True)
    return median(times["alone"])[0], median(times["crowded"])[0]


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
    parser.add_argument("--before", default=None,
                        help="an earlier build of the program, timed in the same turns")
    parser.add_argument("--sed-in", default=None, metavar="FOLDER",
                        help="only the 4 KB comparison with sed -i, the target in FOLDER")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.runs = "20K", 1

    scratch = tempfile.mkdtemp(prefix="quorvel-bench-", dir=args.dir)
    try:
        shutil.copy(args.program, os.path.join(scratch, "Quorvel"))
        if args.before:
            shutil.copy(args.before, os.path.join(scratch, "Quorvel-before"))
        with open(os.path.join(scratch, "Quorvel_config.txt"), "w", encoding="utf-8") as f:
            f.write(BLOCK)
        if args.sed_in:
            sed = bench_sed(scratch, args.runs, args.sed_in)
            if not sed:
                sys.exit("no GNU sed")
            print("%s UTF-8 without mark, LF, generated, in %s: Quorvel %.4fs, sed -i %.4fs "
                  "(%.2fx sed)" % (human(SED_SIZE), args.sed_in, sed[0], sed[1], sed[0] / sed[1]))
            return
        template = os.path.join(scratch, "template.plist")
        yardsticks = build_yardsticks(scratch)
        if not yardsticks:
            print("(no C compiler: the one-pass yardsticks and the time bounds are left out)")

        print("%-11s %-24s %-5s %7s | %8s %8s %8s %8s | %6s %6s %6s | %8s  %s" % (
            "text", "encoding", "ends", "size", "Quorvel", "cp", "one-pass", "durable",
            "x cp", "x one", "x dur", "peak", "bounds"))
        runs = [(text, size, encoding, ends)
                for size in [parse_size(s) for s in args.sizes.split(",")]
                for text in args.texts.split(",")
                for encoding in ENCODINGS if args.only in encoding[0]
                for ends in (("LF", "\n"), ("CRLF", "\r\n"))]
        for text, size, (name, encode, locale, width, big), (ends, line_end) in runs:
            data = encode(TEXTS[text](size, line_end, "single" not in name))
            with open(template, "wb") as f:
                f.write(data)
            (t, m), (cp_t, _), one, durable, earlier = bench_one(
                scratch, template, args.runs, locale, yardsticks, width, big, args.before)
            length = len(data)
            peak_mib = m / 1024
            bound = None
            if size <= 20 * 1000:
                bound = SMALL_BOUND
            elif size >= 100 * 1000 ** 2:
                bound = LF_BOUND if ends == "LF" else CRLF_BOUND
            verdict = []
            if bound is not None and durable:
                verdict.append("time %s (bound %.2fx)" % (
                    "ok" if t / durable[0] <= bound else "OVER", bound))
            verdict.append("memory %s" % ("ok" if peak_mib <= PEAK_BOUND_MIB else "OVER"))
            if earlier:
                verdict.append("%.3fs before, %.2fx%s" % (
                    earlier[0], t / earlier[0],
                    " SLOWER" if t / earlier[0] > BEFORE_BOUND else ""))
            ratio = lambda other: "%5.2fx" % (t / other[0]) if other else "-"
            print("%-11s %-24s %-5s %7s | %7.3fs %7.3fs %8s %8s | %5.2fx %6s %6s | %7.1fM  %s" % (
                text, name, ends, human(length), t, cp_t,
                "%7.3fs" % one[0] if one else "-", "%7.3fs" % durable[0] if durable else "-",
                t / cp_t, ratio(one), ratio(durable), peak_mib,
                ", ".join(verdict)), flush=True)
            os.unlink(template)

        sed = bench_sed(scratch, args.runs)
        if sed:
            ours, theirs = sed
            print("\n%s UTF-8 without mark, LF, generated: Quorvel %.4fs, sed -i %.4fs (%.2fx sed)" % (
                human(SED_SIZE), ours, theirs, ours / theirs))
        else:
            print("\n(no GNU sed: the sed -i comparison is left out)")

        crowd = 1000 if args.smoke else CROWD
        alone, crowded = bench_crowded(scratch, args.runs, crowd)
        print("%s UTF-8 without mark, LF, generated, among %d files: %.4fs, alone %.4fs (%.2fx; bound %.2fx) %s" % (
            human(SED_SIZE), crowd, crowded, alone, crowded / alone, CROWD_BOUND,
            "ok" if crowded / alone <= CROWD_BOUND else "OVER"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
