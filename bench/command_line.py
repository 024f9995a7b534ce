#!/usr/bin/python3
"""The command line's costs, each against its reference in the same run:

- listing 1,000 files with one `asftitle --list` against one asftitle process
  per file (a shell loop) and against a mutagen script reading the same files;
- a batch of 1,000 in-place retitles (one process per file, a shell loop) and
  single runs, against the floor: floor.c, the least a durable in-place
  retitle must do (open, lock, read a page, write it back, fdatasync).

Run through bench/run.sh (or on its own: --program, --work). Prints a
Markdown table; exit status 1 when the batch misses its target.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import asffile
import bench

BATCH_TARGET = 1.3
HERE = os.path.dirname(os.path.abspath(__file__))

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
    os.mkdir(folder)
    model = os.path.join(folder, "model.wma")
    asffile.make(model, 64 * 1024, title, False, bench.RESERVE)
    files = []
    for n in range(count):
        files.append(os.path.join(folder, f"{n:04d}.wma"))
        shutil.copyfile(model, files[-1])
    os.unlink(model)
    os.sync()
    return files


def bench_list(program, work, count, reps):
    files = make_files(os.path.join(work, "list"), count, bench.SAME_LENGTH[0])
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
    shutil.rmtree(os.path.dirname(files[0]))
    return medians


def bench_floor(program, floor, work, count, reps, singles, baseline):
    files = make_files(os.path.join(work, "batch"), count, bench.SAME_LENGTH[0])
    programs = {"ours": program, "floor": floor}
    if baseline:
        programs["baseline"] = baseline
    title = lambda i: bench.SAME_LENGTH[(i + 1) % 2]  # each retitle changes the bytes
    loop(program, files, bench.SAME_LENGTH[1])  # a first edit, made in place
    batch = alternate({name: (lambda i, p=path: loop(p, files, "" if p == floor else title(i)))
                       for name, path in programs.items()}, reps)
    single = alternate({name: (lambda i, p=path: timed([p, files[0]] + ([] if p == floor else [title(i)])))
                        for name, path in programs.items()}, singles)
    shutil.rmtree(os.path.dirname(files[0]))
    return batch, single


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
    os.makedirs(args.work, exist_ok=True)

    bench.log(f"listing {count} files: --list, a loop of queries, a mutagen script")
    listing = bench_list(args.program, args.work, count, reps)
    bench.log(f"{count} in-place retitles and single runs against the floor program")
    floor = build_floor(args.work)
    batch, single = bench_floor(args.program, floor, args.work, count, reps, singles,
                                args.baseline)
    os.unlink(floor)

    batch_ratio = batch["ours"] / batch["floor"]
    rows = [
        (f"Titles of {count:,} files, `--list` (one process)", listing["list"],
         f"one query per file: {listing['loop']:.0f} ms", listing["list"] / listing["loop"], "–", "–"),
        (f"Titles of {count:,} files, `--list` (one process)", listing["list"],
         f"mutagen script: {listing['mutagen']:.0f} ms", listing["list"] / listing["mutagen"], "–", "–"),
        (f"{count:,} in-place retitles, one process each", batch["ours"],
         f"floor program ×{count:,}: {batch['floor']:.0f} ms", batch_ratio, f"≤ {BATCH_TARGET}",
         "PASS" if batch_ratio <= BATCH_TARGET else "FAIL"),
        ("One in-place retitle", single["ours"], f"floor program: {single['floor']:.2f} ms",
         single["ours"] / single["floor"], "–", "–"),
    ]
    if args.baseline:
        rows.append((f"{count:,} in-place retitles: baseline program", batch["baseline"],
                     f"floor program ×{count:,}: {batch['floor']:.0f} ms",
                     batch["baseline"] / batch["floor"], "–", "–"))
        rows.append(("One in-place retitle: baseline program", single["baseline"],
                     f"floor program: {single['floor']:.2f} ms",
                     single["baseline"] / single["floor"], "–", "–"))
    print("| Case | Median | Reference (median) | Ratio | Target | Result |")
    print("|---|---|---|---|---|---|")
    for case, median, reference, ratio, target, result in rows:
        shown = f"{median:.0f} ms" if median >= 100 else f"{median:.2f} ms"
        print(f"| {case} | {shown} | {reference} | {ratio:.2f} | {target} | {result} |")
    print(f"\nRuns per median: listing {reps} of each; batch {reps} loops of each; "
          f"single runs {singles} of each, alternated.")
    return 0 if batch_ratio <= BATCH_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
