#!/usr/bin/python3
"""Times asftitle against reference commands and prints a Markdown table.

Run through bench/run.sh, which builds the program, prepares the work folder
(on the ordinary disk, not tmpfs) and an XFS loop mount with reflink, and
removes both afterwards. Every figure is a median over whole-process runs;
each case and its reference are run alternately in the same run.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import asffile

MiB = 1 << 20
GiB = 1 << 30

# Titles of one length, alternated so every in-place run really changes bytes.
SAME_LENGTH = ("Benchmark title A", "Benchmark title B")
LONGER = "A title long enough that the header has to grow"


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def spawn(argv):
    """Runs argv with output to /dev/null; returns (seconds, exit status)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    return elapsed, os.waitstatus_to_exitcode(status)


def peak_rss_kib(argv):
    """Maximum resident set size of one run, as GNU time reports it."""
    with tempfile.NamedTemporaryFile("r") as report:
        seconds, status = spawn(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv)
        if status != 0:
            raise RuntimeError(f"{' '.join(argv)} exited with {status}")
        return int(report.read().split()[-1]), seconds


def sync_fs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.syncfs(fd) if hasattr(os, "syncfs") else os.sync()
    finally:
        os.close(fd)


class Program:
    def __init__(self, path):
        self.path = path

    def retitle(self, path, title):
        seconds, status = spawn([self.path, path, title])
        if status != 0:
            raise RuntimeError(f"asftitle {path} exited with status {status}")
        return seconds

    def rss(self, path, title):
        return peak_rss_kib([self.path, path, title])[0]


def expect(path, title, inode=None, same_inode=None):
    """Checks that the run stored `title`, by the path expected (in place:
    same inode; rewrite: a new one), and that the file is whole."""
    header, stored, _, declared, data, size = asffile.read_layout(path)
    if stored != title:
        raise RuntimeError(f"{path}: title is {stored!r} after the run, expected {title!r}")
    if header + data != size or declared != size:
        raise RuntimeError(f"{path}: sizes disagree after the run")
    if inode is not None:
        now = os.stat(path).st_ino
        if same_inode and now != inode:
            raise RuntimeError(f"{path}: expected an in-place change, but the file was rewritten")
        if not same_inode and now == inode:
            raise RuntimeError(f"{path}: expected a rewrite, but the change was made in place")
    return header


# Room for a title change in place: a header of 4 KiB, about what a rewrite
# by asftitle leaves. (Made so rather than by a first rewrite, which on a
# file system without shared extents would write out the 16 GiB hole.)
RESERVE = 3764


def make(path, size, sparse, padding=0, **layout):
    asffile.make(path, size, SAME_LENGTH[0] if padding else "x", sparse, padding, **layout)
    return path


def warm_up(program, path):
    """A first same-length retitle, which must be made in place."""
    inode = os.stat(path).st_ino
    program.retitle(path, SAME_LENGTH[1])
    expect(path, SAME_LENGTH[1], inode, same_inode=True)


def median_ms(values):
    return statistics.median(values) * 1e3


# ---------------------------------------------------------------------------


def bench_in_place(program, work, rounds):
    files = {
        "1 MiB": make(os.path.join(work, "inplace-1m.wma"), MiB, False, RESERVE),
        "1 GiB": make(os.path.join(work, "inplace-1g.wma"), GiB, False, RESERVE),
        "16 GiB": make(os.path.join(work, "inplace-16g.wma"), 16 * GiB, True, RESERVE),
    }
    for path in files.values():
        warm_up(program, path)
    sync_fs(work)
    inodes = {name: os.stat(path).st_ino for name, path in files.items()}
    times = {name: [] for name in files}
    names = list(files)
    for i in range(rounds):
        title = SAME_LENGTH[i % 2]
        for name in names[i % 3:] + names[:i % 3]:  # rotate the order
            times[name].append(program.retitle(files[name], title))
            expect(files[name], title, inodes[name], same_inode=True)
    rss = {name: max(program.rss(path, SAME_LENGTH[k % 2]) for k in range(3))
           for name, path in files.items()}
    for path in files.values():
        os.unlink(path)
    return {name: (median_ms(times[name]), rss[name]) for name in files}


def replace_by_hand(path):
    """A durable replacement of `path` as one makes it by hand: a copy beside
    it (cp, which lets the kernel copy), flushed, renamed over the original,
    the folder flushed. The original's blocks are freed at the rename."""
    folder = os.path.dirname(path)
    copy = os.path.join(folder, ".by-hand-" + os.path.basename(path))
    subprocess.run(["cp", path, copy], check=True)
    fd = os.open(copy, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(copy, path)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def bench_rewrite_copy(program, work, reps):
    source = make(os.path.join(work, "rewrite-source.wma"), GiB, sparse=False)
    fresh = os.path.join(work, "rewrite.wma")
    sync_fs(work)
    ours, reference, rss, growth = [], [], [], None

    def fresh_copy():
        shutil.copyfile(source, fresh)
        sync_fs(work)
        return os.stat(fresh).st_ino

    def run_ours():
        nonlocal growth
        inode = fresh_copy()
        kib, seconds = peak_rss_kib([program.path, fresh, LONGER])
        header = expect(fresh, LONGER, inode, same_inode=False)
        growth = header - asffile.read_layout(source)[0]
        ours.append(seconds)
        rss.append(kib)

    def run_reference():
        inode = fresh_copy()
        start = time.perf_counter()
        replace_by_hand(fresh)
        reference.append(time.perf_counter() - start)
        if os.stat(fresh).st_ino == inode:
            raise RuntimeError("the replacement by hand kept the original")

    for i in range(reps):
        log(f"  rewrite on the ordinary file system, run {i + 1} of {reps}")
        first, second = (run_ours, run_reference) if i % 2 == 0 else (run_reference, run_ours)
        first()
        second()
    os.unlink(fresh)
    os.unlink(source)
    return median_ms(ours), median_ms(reference), max(rss), growth


def bench_rewrite_reflink(program, mount, reps, in_place_runs):
    source = make(os.path.join(mount, "reflink-source.wma"), GiB, sparse=False)
    fresh = os.path.join(mount, "reflink.wma")
    sync_fs(mount)
    rewrites, in_place, rss, shared = [], [], [], None
    for i in range(reps + 1):  # run 0 is under GNU time, for memory only
        subprocess.run(["cp", "--reflink=always", source, fresh], check=True)
        sync_fs(mount)
        inode = os.stat(fresh).st_ino
        if i == 0:
            rss.append(peak_rss_kib([program.path, fresh, LONGER])[0])
        else:
            rewrites.append(program.retitle(fresh, LONGER))
        header = expect(fresh, LONGER, inode, same_inode=False)
        inode = os.stat(fresh).st_ino
        for k in range(in_place_runs):
            title = SAME_LENGTH[k % 2]
            seconds = program.retitle(fresh, title)
            if i > 0:
                in_place.append(seconds)
            expect(fresh, title, inode, same_inode=True)
        if i == 0:
            rss.append(program.rss(fresh, SAME_LENGTH[0]))
            sync_fs(mount)
            shared, total = asffile.shared_bytes(fresh, header)
            shared = shared / total
        os.unlink(fresh)
        sync_fs(mount)
    os.unlink(source)
    return median_ms(rewrites), median_ms(in_place), max(rss), shared


def flush_ms(folder, count=50):
    """Median cost of what an in-place retitle must pay the disk: a 4 KiB
    positioned write and fdatasync."""
    path = os.path.join(folder, "flush-probe")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, bytes(65536))
        os.fsync(fd)
        times = []
        for n in range(count):
            start = time.perf_counter()
            os.pwrite(fd, n.to_bytes(4, "little") * 1024, 0)
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return median_ms(times)


BATCH_LOOP = 'for f in "$@"; do "$PROGRAM" "$f" "$TITLE" >/dev/null; done'


def bench_batch(program, work, count, reps):
    folder = os.path.join(work, "batch")
    os.mkdir(folder)
    model = make(os.path.join(work, "batch-model.wma"), 64 * 1024, False, RESERVE)
    warm_up(program, model)
    files = []
    for n in range(count):
        files.append(os.path.join(folder, f"{n:04d}.wma"))
        shutil.copyfile(model, files[-1])
    sync_fs(work)
    ours, reference, flushes = [], [], []

    def loop(executable, title):
        env = dict(os.environ, PROGRAM=executable, TITLE=title)
        start = time.perf_counter()
        subprocess.run(["bash", "-c", BATCH_LOOP, "bash"] + files, env=env, check=True)
        return time.perf_counter() - start

    for i in range(reps):
        title = SAME_LENGTH[i % 2]
        if i % 2 == 0:
            ours.append(loop(program.path, title))
            reference.append(loop("/bin/true", title))
        else:
            reference.append(loop("/bin/true", title))
            ours.append(loop(program.path, title))
        for path in files[:: count // 20 or 1]:
            expect(path, title)
        flushes.append(flush_ms(work))
    rss = program.rss(files[0], SAME_LENGTH[0])
    true_rss = peak_rss_kib(["/bin/true"])[0]
    shutil.rmtree(folder)
    os.unlink(model)
    return median_ms(ours), median_ms(reference), rss, true_rss, statistics.median(flushes)


def title_of(units):
    """An ASCII title of `units` characters (UTF-16 units)."""
    return ("Title of a given length, " * 11)[:units]


def retitle_how(program, path, title, whole_file=True):
    """Retitles; returns (seconds, whether it was made in place). A real
    file may hold indexes after its Data object: only its title is checked."""
    inode = os.stat(path).st_ino
    seconds = program.retitle(path, title)
    if whole_file:
        expect(path, title)
    elif asffile.read_layout(path)[1] != title:
        raise RuntimeError(f"{path}: the title was not stored")
    return seconds, os.stat(path).st_ino == inode


def bench_corpus(program, work, corpus):
    """Each real file: its first edit, to a title of 255 characters (in place
    where its padding allows, else its one replacement), then edits of 10,
    100 and 255 characters, each of which should be made in place."""
    rows = []
    for name in sorted(os.listdir(corpus)):
        source = os.path.join(corpus, name)
        if not os.path.isfile(source) or not name.lower().endswith((".wma", ".wmv", ".asf")):
            continue
        path = os.path.join(work, "corpus-" + name)
        shutil.copyfile(source, path)
        before = asffile.read_layout(path)[0]
        first = retitle_how(program, path, title_of(255), whole_file=False)[1]
        then = [retitle_how(program, path, title_of(units), whole_file=False)[1]
                for units in (10, 100, 255)]
        rows.append((name, before, asffile.read_layout(path)[0], first, then))
        os.unlink(path)
    return rows


# Alternated: two lengths for the edits measured, and for each a title of
# the same length, the in-place reference on the same file.
ALTERNATING = ("Short title", "A title about three times as long as the other one")
SAME_LENGTH_AS = ("Short Title", "A Title about three times as long as the other one")


def bench_alternating(program, work, size, edits):
    """Alternating retitles of a Windows-laid-out file: the first replaces
    the file, every later one should be in place with the header no larger.
    Between them, a same-length retitle of the same file: the reference."""
    path = make(os.path.join(work, "windows.wma"), size, sparse=False, windows=True)
    sync_fs(work)
    start_header = asffile.read_layout(path)[0]
    ours, reference, headers, replaced = [], [], [], 0
    for i in range(edits):
        seconds, in_place = retitle_how(program, path, ALTERNATING[i % 2])
        ours.append(seconds)
        replaced += not in_place
        headers.append(asffile.read_layout(path)[0])
        reference.append(retitle_how(program, path, SAME_LENGTH_AS[i % 2])[0])
    rss = program.rss(path, ALTERNATING[0])
    os.unlink(path)
    return dict(ours=median_ms(ours), reference=median_ms(reference), replaced=replaced,
                growth=max(headers) - headers[0], start=start_header, end=headers[-1],
                rss=rss, first_ms=ours[0] * 1e3)


def allocated(path):
    return os.stat(path).st_blocks * 512


def bench_sparse_growth(program, work, size):
    """A sparse file whose header must grow: bytes allocated on disk after
    the rewrite against before."""
    path = make(os.path.join(work, "sparse.wma"), size, sparse=True)
    sync_fs(work)
    before_header, before = asffile.read_layout(path)[0], allocated(path)
    kib, seconds = peak_rss_kib([program.path, path, LONGER])
    header = expect(path, LONGER)
    sync_fs(work)
    after = allocated(path)
    os.unlink(path)
    return dict(before=before, after=after, growth=header - before_header, ms=seconds * 1e3,
                rss=kib)


def instructions(argv):
    """Instructions one run executes in user space, as callgrind counts them;
    None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} under callgrind exited with {run.returncode}")
    found = re.search(r"Collected : (\d+)", run.stderr)
    return int(found.group(1)) if found else None


def bench_large_header(program, work, blobs):
    """Peak memory of a query, an in-place retitle and a replacement of files
    whose header holds an object of each size in `blobs` (cover art, say),
    and the instructions of an in-place retitle of the largest against its
    query."""
    result, counts = {}, None
    for blob in blobs:
        path = make(os.path.join(work, "large-header.wma"), blob + MiB, sparse=False,
                    padding=RESERVE, blob=blob)
        header = asffile.read_layout(path)[0]
        inode = os.stat(path).st_ino
        query = peak_rss_kib([program.path, path])[0]
        in_place = peak_rss_kib([program.path, path, SAME_LENGTH[1]])[0]
        expect(path, SAME_LENGTH[1], inode, same_inode=True)
        if blob == blobs[-1]:
            counts = (instructions([program.path, path]),
                      instructions([program.path, path, SAME_LENGTH[0]]))
        os.unlink(path)
        path = make(os.path.join(work, "large-header.wma"), blob + MiB, sparse=False,
                    padding=0, blob=blob)
        inode = os.stat(path).st_ino
        replaced = peak_rss_kib([program.path, path, LONGER])[0]
        expect(path, LONGER, inode, same_inode=False)
        os.unlink(path)
        result[header] = {"query": query, "in place": in_place, "replaced": replaced}
    return result, counts


# ---------------------------------------------------------------------------


def fmt_ms(ms):
    if ms >= 1000:
        return f"{ms / 1000:.2f} s"
    if ms >= 10:
        return f"{ms:.0f} ms"
    return f"{ms:.2f} ms"


def fmt_size(size):
    for unit, scale in (("GiB", GiB), ("MiB", MiB), ("KiB", 1024)):
        if size >= scale:
            return f"{size / scale:.0f} {unit}" if size % scale == 0 else f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


def fmt_kib(kib):
    return f"{kib / 1024:.1f} MiB"


def describe(path):
    """Size of the program and the shared libraries it loads."""
    libraries = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    names = [line.split()[0] for line in libraries.splitlines()
             if "=>" in line and "linux-vdso" not in line]
    linkage = ("loads " + ", ".join(names)) if names else "statically linked"
    return f"{os.path.getsize(path) // 1024} KiB, {linkage}"


def verdict(value, limit):
    return "PASS" if value <= limit else "FAIL"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True, help="folder on the ordinary file system")
    parser.add_argument("--xfs", help="XFS mount with reflink; the XFS row is n/a without it")
    parser.add_argument("--xfs-note", default="no XFS mount", help="why there is no XFS mount")
    parser.add_argument("--corpus", help="folder of real ASF files for the layout table")
    parser.add_argument("--quick", action="store_true", help="few runs, for trying the harness")
    args = parser.parse_args()
    program = Program(os.path.abspath(args.program))
    q = args.quick
    rounds, rewrite_reps, xfs_reps, xfs_in_place = (5, 1, 2, 3) if q else (101, 7, 15, 3)
    batch_count, batch_reps = (100, 2) if q else (1000, 9)
    alternating_size, sparse_size = (16 * MiB, 64 * MiB) if q else (GiB, 4 * GiB)
    alternating_edits = 10 if q else 50
    blobs = [MiB, 16 * MiB, 64 * MiB]

    started = time.monotonic()
    log("in-place retitles on 1 MiB, 1 GiB and 16 GiB files")
    in_place = bench_in_place(program, args.work, rounds)
    log("rewrite of a 1 GiB file on the ordinary file system, against a replacement by hand")
    rewrite_ms, copy_ms, rewrite_rss, growth = bench_rewrite_copy(
        program, args.work, rewrite_reps)
    reflink = None
    if args.xfs:
        log("rewrite of a 1 GiB file on XFS with reflink, against in-place on the same file")
        reflink = bench_rewrite_reflink(program, args.xfs, xfs_reps, xfs_in_place)
    log(f"{batch_count} small files retitled by {batch_count} processes, against /bin/true")
    batch_ms, true_ms, batch_rss, true_rss, flush = bench_batch(
        program, args.work, batch_count, batch_reps)
    log(f"{alternating_edits} alternating retitles of a Windows-laid-out file")
    alternating = bench_alternating(program, args.work, alternating_size, alternating_edits)
    log("a sparse file whose header must grow")
    sparse = bench_sparse_growth(program, args.work, sparse_size)
    log("peak memory for headers of 1, 16 and 64 MiB")
    large, large_counts = bench_large_header(program, args.work, blobs)
    corpus_rows = None
    if args.corpus and os.path.isdir(args.corpus):
        log("real files: one replacement at most, then title changes in place")
        corpus_rows = bench_corpus(program, args.work, args.corpus)
    elapsed = time.monotonic() - started

    fs_type = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", args.work],
                             capture_output=True, text=True).stdout.strip()
    rows = []
    small_ms = in_place["1 MiB"][0]
    for name, label in (("1 MiB", "1 MiB file"), ("1 GiB", "1 GiB file"),
                        ("16 GiB", "16 GiB file (sparse media)")):
        ms, kib = in_place[name]
        if name == "16 GiB":
            ratio = ms / small_ms
            rows.append((f"In-place retitle, {label}", fmt_ms(ms), f"1 MiB in-place: {fmt_ms(small_ms)}",
                         f"{ratio:.2f}", "≤ 1.2", fmt_kib(kib), verdict(ratio, 1.2)))
        else:
            rows.append((f"In-place retitle, {label}", fmt_ms(ms), "–", "–", "–", fmt_kib(kib), "–"))
    ratio = rewrite_ms / copy_ms
    rows.append((f"Header growth (rewrite), 1 GiB, {fs_type}", fmt_ms(rewrite_ms),
                 f"replacement by hand: {fmt_ms(copy_ms)}", f"{ratio:.2f}", "≤ 1.1",
                 fmt_kib(rewrite_rss),
                 verdict(ratio, 1.1)))
    if reflink:
        r_ms, i_ms, r_kib, shared = reflink
        ratio = r_ms / i_ms
        rows.append(("Header growth (rewrite), 1 GiB, XFS reflink", fmt_ms(r_ms),
                     f"in-place, same file: {fmt_ms(i_ms)}", f"{ratio:.2f}", "≤ 3",
                     fmt_kib(r_kib), verdict(ratio, 3)))
    else:
        rows.append(("Header growth (rewrite), 1 GiB, XFS reflink", "n/a", "n/a", "n/a", "≤ 3",
                     "n/a", f"n/a ({args.xfs_note})"))
    ratio = batch_ms / true_ms
    rows.append((f"{batch_count:,} small files, one process each", fmt_ms(batch_ms),
                 f"/bin/true ×{batch_count:,}: {fmt_ms(true_ms)}", f"{ratio:.2f}", "≤ 1.5",
                 fmt_kib(batch_rss), verdict(ratio, 1.5)))
    a = alternating
    ratio = a["ours"] / a["reference"]
    rows.append((f"{alternating_edits} alternating retitles, Windows layout, "
                 f"{fmt_size(alternating_size)}", fmt_ms(a["ours"]),
                 f"same-length retitle, same file: {fmt_ms(a['reference'])}", f"{ratio:.2f}",
                 "≤ 1.2", fmt_kib(a["rss"]), verdict(ratio, 1.2)))
    rows.append(("Header growth after the first of those retitles", f"{a['growth']} bytes",
                 f"header before: {a['start']:,} bytes", "–", "0 bytes", "–",
                 verdict(a["growth"], 0)))
    limit = sparse["before"] * 1.01 + sparse["growth"]
    ratio = sparse["after"] / sparse["before"]
    rows.append((f"Header growth (rewrite), {fmt_size(sparse_size)} sparse file: bytes on disk",
                 fmt_size(sparse["after"]), f"before: {fmt_size(sparse['before'])}",
                 f"{ratio:.2f}", f"≤ 1.01 + {sparse['growth']:,} bytes", fmt_kib(sparse["rss"]),
                 verdict(sparse["after"], limit)))
    for header_bytes, runs in large.items():
        for way, kib in runs.items():
            times = 1.1 if way == "query" else 2.1
            limit_kib = (times * header_bytes + 4 * MiB) / 1024
            rows.append((f"Peak memory, header of {fmt_size(header_bytes)}, {way}", fmt_kib(kib),
                         f"header: {fmt_size(header_bytes)}", f"{kib * 1024 / header_bytes:.2f}",
                         f"≤ {times} × header + 4 MiB", fmt_kib(kib), verdict(kib, limit_kib)))
    if large_counts and None not in large_counts:
        query, edit = large_counts
        rows.append((f"Instructions, in-place retitle, header of {fmt_size(max(large))}",
                     f"{edit:,}", f"its query: {query:,}", f"{edit / query:.2f}", "≤ 1.2", "–",
                     verdict(edit / query, 1.2)))
    if corpus_rows is not None:
        misses = sum(not all(then) for *_, then in corpus_rows)
        rows.append((f"Real files ({len(corpus_rows)}): edits in place after one replacement",
                     f"{len(corpus_rows) - misses} of {len(corpus_rows)}", "–", "–", "all",
                     "–", verdict(misses, 0)))

    all_rss = [kib for _, kib in in_place.values()] + [rewrite_rss, batch_rss, a["rss"]]
    if reflink:
        all_rss.append(reflink[2])
    top = max(all_rss)
    rows.append(("Peak resident memory, every case", fmt_kib(top), f"/bin/true: {fmt_kib(true_rss)}",
                 "–", "≤ 4 MiB", fmt_kib(top), verdict(top, 4096)))

    header = ("Case", "Median", "Reference (median)", "Ratio", "Target", "Peak RSS", "Result")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print(f"Runs per median: in-place {rounds} per file; rewrite {rewrite_reps} "
          f"(each against {rewrite_reps} by hand); XFS {xfs_reps} rewrites and "
          f"{xfs_reps * xfs_in_place} in-place runs; batch {batch_reps} loops of each.")
    if growth is not None:
        print(f"Header growth on rewrite: {growth} bytes (block size {os.stat(args.work).st_blksize}).")
    if reflink and reflink[3] is not None:
        print(f"XFS: {reflink[3] * 100:.2f} % of the rewritten file's media bytes share extents "
              "with the original.")
    print(f"Batch: {batch_ms / batch_count:.2f} ms per retitle, {true_ms / batch_count:.2f} ms per "
          f"/bin/true, each started by a bash loop; a 4 KiB pwrite + fdatasync on the work disk "
          f"took {flush:.2f} ms (median, measured between the loops).")
    print(f"Alternating retitles: {a['replaced']} of {alternating_edits} replaced the file "
          f"(the first took {fmt_ms(a['first_ms'])}); header {a['start']:,} bytes before, "
          f"{a['end']:,} after.")
    print(f"Sparse rewrite: {fmt_ms(sparse['ms'])}; allocated {sparse['before']:,} bytes before, "
          f"{sparse['after']:,} after.")
    print(f"Program: {describe(program.path)}.")
    print(f"Work folder file system: {fs_type}; {os.cpu_count()} cores; kernel {os.uname().release}; "
          f"benchmark took {elapsed:.0f} s.")
    if corpus_rows is not None:
        print()
        print("Real files: the first edit is to a title of 255 characters; then 10, 100 and "
              "255 characters, each made in place (yes) or by replacing the file (no).")
        print()
        print("| File | Header before | Header after | First edit | 10 | 100 | 255 |")
        print("|---|---|---|---|---|---|---|")
        for name, before, after, first, then in corpus_rows:
            marks = " | ".join("yes" if t else "no" for t in then)
            print(f"| {name} | {before:,} | {after:,} | {'in place' if first else 'replaced'} | "
                  f"{marks} |")
    return 0 if all(row[-1] != "FAIL" for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
