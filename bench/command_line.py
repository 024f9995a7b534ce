#!/usr/bin/python3
"""The command line's costs, each against its reference in the same run:

- listing 1,000 files with one `asftitle --list` against one asftitle process
  per file (a shell loop) and against a mutagen script reading the same files;
- 1,000 in-place retitles through one `asftitle --apply`, against the floor
  program doing the same files in one process and against one asftitle
  process per file (a shell loop), with a dry run (`--apply -n`: each file
  read, none changed) over the same files beside it;
- the same loop (one process per file) and single runs, against the floor
  program started once per file; the loop again on tmpfs, where a flush
  costs nothing, so that the fixed costs of a run show as on a quiet disk;
- the start of a process: `asftitle --help` against /bin/true;
- 100,000 files through one `--apply`: the cost per file against that of
  the 1,000, and the peak memory against the size of the list.

The floor is floor.c, the least a durable in-place retitle must do (open,
lock, read a page, write it back, fdatasync).

Run through bench/run.sh (or on its own: --program, --work). Prints a
Markdown table; exit status 1 when a target is missed.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import asffile
import bench

BATCH_TARGET = 1.3     # one process per file, against the floor program run the same way
APPLY_TARGET = 1.2     # one --apply, against the floor program over the same list
APPLY_SPEEDUP = 10     # one --apply, at least this many times faster than a process per file
SCALE_TARGET = 1.1     # cost per file of 100,000 against that of 1,000
MEMORY_SLACK = 4 << 20  # peak memory of 100,000 beyond the list's size
FILE_SIZE = 64 * 1024
FILES_PER_FOLDER = 1000
HERE = os.path.dirname(os.path.abspath(__file__))
QUIET_DISK = "/dev/shm"  # tmpfs: a flush there costs nothing

MUTAGEN_SCRIPT = """
import sys
from mutagen.asf import ASF
for name in sys.argv[1:]:
    title = ASF(name).get("Title")
    sys.stdout.write(name + "\\0" + (str(title[0]) if title else "") + "\\0")
"""
EACH_LOOP = 'for f in "$@"; do "$PROGRAM" "$f" ${TITLE:+"$TITLE"} >/dev/null || exit 1; done'


def timed(argv, env=None):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def loop(program, files, title=""):
    env = dict(os.environ, PROGRAM=program, TITLE=title)
    return timed(["bash", "-c", EACH_LOOP, "bash"] + files, env)


def alternate(cases, reps):
    """Runs each case once per round, in a rotating order; medians in ms."""
    times = {name: [] for name in cases}
    names = list(cases)
    for i in range(reps):
        for name in names[i % len(names):] + names[:i % len(names)]:
            times[name].append(cases[name](i))
    return {name: bench.median_ms(values) for name, values in times.items()}


def make_files(folder, count, title):
    """`count` files of 64 KiB in folders of 1,000, each a copy of one model
    with room for a title change in place: its header written and the media
    a hole, so that 100,000 take little time and disk."""
    os.mkdir(folder)
    model = os.path.join(folder, "model.wma")
    asffile.make(model, FILE_SIZE, title, True, bench.RESERVE)
    with open(model, "rb") as f:
        head = f.read(asffile.read_layout(model)[0] + 50)  # header and Data object's start
    size = os.path.getsize(model)
    os.unlink(model)
    files = []
    for n in range(count):
        if n % FILES_PER_FOLDER == 0:
            os.mkdir(os.path.join(folder, f"{n // FILES_PER_FOLDER:03d}"))
        files.append(os.path.join(folder, f"{n // FILES_PER_FOLDER:03d}",
                                  f"{n % FILES_PER_FOLDER:03d}.wma"))
        fd = os.open(files[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.write(fd, head)
            os.ftruncate(fd, size)
        finally:
            os.close(fd)
    os.sync()
    return files


class Titles:
    """The title each run stores: the two of one length in turn, so that
    every run changes every file (a run given the title a file has already
    writes nothing)."""

    def __init__(self):
        self.runs = 0

    def next(self):
        self.runs += 1
        return bench.SAME_LENGTH[self.runs % 2]


def write_list(path, files, title):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(f"{name}\t{title}\n" for name in files)
    return path


CPU_SECONDS = {}  # processor time of the children, user and system, by case


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def apply(program, lists, title, undo, case=None):
    """One `asftitle --apply` over the list of `title`; its undo list goes to
    the file `undo`, as a user keeps it."""
    with open(undo, "wb") as out:
        cpu = child_cpu()
        start = time.perf_counter()
        subprocess.run([program, "--apply", lists[title]], check=True, stdout=out)
        seconds = time.perf_counter() - start
    if case:
        CPU_SECONDS.setdefault(case, []).append(child_cpu() - cpu)
    return seconds


def floor_once(floor, lists, title, case=None):
    with open(lists[title], "rb") as records:
        cpu = child_cpu()
        start = time.perf_counter()
        subprocess.run([floor, "-"], check=True, stdin=records)
        seconds = time.perf_counter() - start
    if case:
        CPU_SECONDS.setdefault(case, []).append(child_cpu() - cpu)
    return seconds


def bench_list(program, work, count, reps):
    folder = os.path.join(work, "list")
    files = make_files(folder, count, bench.SAME_LENGTH[0])
    listed = subprocess.run([program, "--list", "-0", "--"] + files, check=True,
                            stdout=subprocess.PIPE).stdout
    by_mutagen = subprocess.run(["/usr/bin/python3", "-c", MUTAGEN_SCRIPT] + files, check=True,
                                stdout=subprocess.PIPE).stdout
    if listed != by_mutagen:
        raise RuntimeError("--list and mutagen disagree on the titles")
    medians = alternate({
        "list": lambda i: timed([program, "--list", "--"] + files),
        "loop": lambda i: loop(program, files),
        "mutagen": lambda i: timed(["/usr/bin/python3", "-c", MUTAGEN_SCRIPT] + files),
    }, reps)
    shutil.rmtree(folder)
    return medians


def bench_floor(program, floor, work, count, fast_reps, reps, singles, baseline):
    """One --apply, one process per file, and single runs, each against the
    floor program run the same way."""
    folder = os.path.join(work, "batch")
    files = make_files(folder, count, bench.SAME_LENGTH[0])
    lists = {title: write_list(os.path.join(work, f"list-{n}"), files, title)
             for n, title in enumerate(bench.SAME_LENGTH)}
    undo = os.path.join(work, "undo")
    titles = Titles()
    apply(program, lists, titles.next(), undo)  # a first edit, made in place
    programs = {"ours": program}
    if baseline:
        programs["baseline"] = baseline
    # One process over the list against the floor's one process: quick runs,
    # alternated many times, as the disk's flush time drifts with the load
    # of the machine.
    batch = alternate({
        "apply": lambda i: apply(program, lists, titles.next(), undo, "apply"),
        "floor once": lambda i: floor_once(floor, lists, bench.SAME_LENGTH[0], "floor once"),
        # Reads every file, changes none.
        "dry run": lambda i: timed([program, "--apply", "-n", lists[bench.SAME_LENGTH[1]]]),
    }, fast_reps)
    cases = {"apply beside loops": lambda i: apply(program, lists, titles.next(), undo),
             "floor each": lambda i: loop(floor, files)}
    for name, path in programs.items():
        cases[name] = lambda i, p=path: loop(p, files, titles.next())
    batch.update(alternate(cases, reps))
    single_cases = {"floor": lambda i: timed([floor, files[0]])}
    for name, path in programs.items():
        single_cases[name] = lambda i, p=path: timed([p, files[0], titles.next()])
    single_cases["help"] = lambda i: timed([program, "--help"])
    single_cases["true"] = lambda i: timed(["/bin/true"])
    single = alternate(single_cases, singles)
    shutil.rmtree(folder)
    for path in list(lists.values()) + [undo]:
        os.unlink(path)
    return batch, single


def bench_quiet(program, floor, count, reps):
    """One process per file against the floor program run the same way, on
    tmpfs, where a flush costs nothing: the fixed costs of a run alone, as on
    a quiet disk whose flush is cheap."""
    folder = tempfile.mkdtemp(prefix="asftitle-bench-", dir=QUIET_DISK)
    try:
        files = make_files(os.path.join(folder, "quiet"), count, bench.SAME_LENGTH[0])
        titles = Titles()
        return alternate({
            "ours": lambda i: loop(program, files, titles.next()),
            "floor each": lambda i: loop(floor, files),
        }, reps)
    finally:
        shutil.rmtree(folder)


def apply_measured(program, lists, title, undo):
    """One --apply under GNU time: seconds, processor seconds and peak
    resident memory in KiB."""
    with tempfile.NamedTemporaryFile("r") as report, open(undo, "wb") as out:
        cpu = child_cpu()
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, program, "--apply",
                        lists[title]], check=True, stdout=out)
        seconds = time.perf_counter() - start
        return seconds, child_cpu() - cpu, int(report.read().split()[-1])


def bench_scale(program, work, small, large, reps, small_runs=5):
    """Cost per file of one --apply over `large` files against `small`: each
    large run between `small_runs` small ones before and after, as the
    disk's flush time drifts over a large run; peak memory of the large runs
    against the list's size."""
    sets = {}
    for count in (small, large):
        folder = os.path.join(work, f"scale-{count}")
        files = make_files(folder, count, bench.SAME_LENGTH[0])
        lists = {title: write_list(os.path.join(work, f"scale-{count}-list-{n}"), files, title)
                 for n, title in enumerate(bench.SAME_LENGTH)}
        sets[count] = (folder, lists, Titles())
    undo = os.path.join(work, "undo")
    for folder, lists, titles in sets.values():
        apply(program, lists, titles.next(), undo)  # a first edit, made in place

    per_file = {small: [], large: []}
    cpu_per_file = {small: [], large: []}
    peaks = []

    def run(count):
        _, lists, titles = sets[count]
        seconds, cpu, kib = apply_measured(program, lists, titles.next(), undo)
        per_file[count].append(seconds / count)
        cpu_per_file[count].append(cpu / count)
        if count == large:
            peaks.append(kib)

    for _ in range(reps):
        for _ in range(small_runs):
            run(small)
        run(large)
        for _ in range(small_runs):
            run(small)
    list_size = os.path.getsize(sets[large][1][bench.SAME_LENGTH[0]])
    for folder, lists, _ in sets.values():
        shutil.rmtree(folder)
        for path in lists.values():
            os.unlink(path)
    os.unlink(undo)
    # In ms per file, and processor µs per file.
    return ({count: bench.median_ms(values) for count, values in per_file.items()},
            {count: statistics.median(values) * 1e6 for count, values in cpu_per_file.items()},
            max(peaks), list_size)


def build_floor(work):
    floor = os.path.join(work, "floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "floor.c")], check=True)
    return floor


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True, help="a folder on disk, not tmpfs")
    parser.add_argument("--baseline", help="another asftitle to time beside it (for example main's)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    count, reps, singles = (100, 3, 21) if args.quick else (1000, 7, 201)
    fast_reps = 5 if args.quick else 31
    large, large_reps = (10_000, 1) if args.quick else (100_000, 3)
    os.makedirs(args.work, exist_ok=True)

    bench.log(f"listing {count} files: --list, a loop of queries, a mutagen script")
    listing = bench_list(args.program, args.work, count, reps)
    bench.log(f"{count} in-place retitles: one --apply, one process each, single runs; "
              "against the floor program")
    floor = build_floor(args.work)
    batch, single = bench_floor(args.program, floor, args.work, count, fast_reps, reps,
                                singles, args.baseline)
    bench.log(f"{count} in-place retitles, one process each, on tmpfs; against the floor program")
    quiet = bench_quiet(args.program, floor, count, reps)
    os.unlink(floor)
    bench.log(f"{large:,} in-place retitles through one --apply, alternated with {count:,}")
    scale_ms, scale_cpu, peak_kib, list_size = bench_scale(args.program, args.work, count, large,
                                                           large_reps)
    small_each, large_each = scale_ms[count], scale_ms[large]

    def verdict(ratio, limit):
        return "PASS" if ratio <= limit else "FAIL"

    apply_floor = batch["apply"] / batch["floor once"]
    apply_loop = batch["apply beside loops"] / batch["ours"]
    batch_ratio = batch["ours"] / batch["floor each"]
    quiet_ratio = quiet["ours"] / quiet["floor each"]
    scale = large_each / small_each
    memory_limit = list_size + MEMORY_SLACK
    peak = peak_kib * 1024
    rows = [
        (f"Titles of {count:,} files, `--list` (one process)", listing["list"],
         f"one query per file: {listing['loop']:.0f} ms", listing["list"] / listing["loop"], "–", "–"),
        (f"Titles of {count:,} files, `--list` (one process)", listing["list"],
         f"mutagen script: {listing['mutagen']:.0f} ms", listing["list"] / listing["mutagen"], "–", "–"),
        (f"{count:,} in-place retitles, one `--apply`", batch["apply"],
         f"floor program, one process: {batch['floor once']:.0f} ms", apply_floor,
         f"≤ {APPLY_TARGET}", verdict(apply_floor, APPLY_TARGET)),
        (f"{count:,} files, one `--apply -n` (a dry run: each read, none changed)",
         batch["dry run"], f"one `--apply`: {batch['apply']:.0f} ms",
         batch["dry run"] / batch["apply"], "–", "–"),
        (f"{count:,} in-place retitles, one `--apply`", batch["apply beside loops"],
         f"one process each: {batch['ours']:.0f} ms", apply_loop,
         f"≤ {1 / APPLY_SPEEDUP}", verdict(apply_loop, 1 / APPLY_SPEEDUP)),
        (f"{large:,} in-place retitles, one `--apply`: per file", large_each,
         f"{count:,} files, per file: {small_each:.3f} ms", scale, f"≤ {SCALE_TARGET}",
         verdict(scale, SCALE_TARGET)),
        (f"{large:,} in-place retitles, one `--apply`: peak memory", None,
         f"list: {list_size / (1 << 20):.1f} MiB", peak / list_size, "≤ list + 4 MiB",
         verdict(peak, memory_limit), f"{peak / (1 << 20):.1f} MiB"),
        (f"{count:,} in-place retitles, one process each", batch["ours"],
         f"floor program ×{count:,}: {batch['floor each']:.0f} ms", batch_ratio, f"≤ {BATCH_TARGET}",
         verdict(batch_ratio, BATCH_TARGET)),
        (f"{count:,} in-place retitles, one process each, on tmpfs", quiet["ours"],
         f"floor program ×{count:,}: {quiet['floor each']:.0f} ms", quiet_ratio,
         f"≤ {BATCH_TARGET}", verdict(quiet_ratio, BATCH_TARGET)),
        ("One in-place retitle", single["ours"], f"floor program: {single['floor']:.2f} ms",
         single["ours"] / single["floor"], "–", "–"),
        ("Process start, `asftitle --help`", single["help"], f"/bin/true: {single['true']:.2f} ms",
         single["help"] / single["true"], "–", "–"),
    ]
    if args.baseline:
        rows.append((f"{count:,} in-place retitles: baseline program", batch["baseline"],
                     f"floor program ×{count:,}: {batch['floor each']:.0f} ms",
                     batch["baseline"] / batch["floor each"], "–", "–"))
        rows.append(("One in-place retitle: baseline program", single["baseline"],
                     f"floor program: {single['floor']:.2f} ms",
                     single["baseline"] / single["floor"], "–", "–"))
    print("| Case | Median | Reference (median) | Ratio | Target | Result |")
    print("|---|---|---|---|---|---|")
    for case, median, reference, ratio, target, result, *shown in rows:
        if not shown:
            shown = [f"{median:.0f} ms" if median >= 100 else
                     f"{median:.2f} ms" if median >= 0.1 else f"{median:.3f} ms"]
        print(f"| {case} | {shown[0]} | {reference} | {ratio:.2f} | {target} | {result} |")
    print(f"\nRuns per median: listing {reps} of each; one --apply and the floor program in one "
          f"process {fast_reps} of each; loops {reps} of each, with one --apply beside them; "
          f"single runs {singles} of each; {large:,} files {large_reps} runs, each "
          f"between 5 of {count:,} before and 5 after; all alternated.")
    print(f"Per file: one --apply {batch['apply'] / count:.3f} ms, the floor program in one "
          f"process {batch['floor once'] / count:.3f} ms, one process each "
          f"{batch['ours'] / count:.2f} ms (the floor program {batch['floor each'] / count:.2f} ms); "
          f"process start {single['help'] - single['true']:.2f} ms beyond /bin/true's.")
    cpu = {case: statistics.median(values) / count * 1e6 for case, values in CPU_SECONDS.items()}
    print(f"Processor time (user and system) per file: one --apply {cpu['apply']:.0f} µs, the "
          f"floor program in one process {cpu['floor once']:.0f} µs; one --apply over "
          f"{large:,} files {scale_cpu[large]:.0f} µs, over {count:,} beside them "
          f"{scale_cpu[count]:.0f} µs.")
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"Load average at the end: {' '.join(load)}; {os.cpu_count()} cores.")
    missed = any(row[5] == "FAIL" for row in rows)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
