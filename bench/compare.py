#!/usr/bin/python3
"""Compares two builds of asftitle on the same files in the same run: a batch
of in-place edits (one process per file, as `find -exec` runs it) and one
replacement of a 1 GiB file whose header has to grow. Runs of the two
programs alternate; each figure is a median, and the ratio is the new
program's over the base's.

    bench/compare.sh [BASE_COMMIT]   builds both and runs this

    compare.py --base OLD --program NEW --work DIR [--count N] [--reps N]

DIR must be on the ordinary disk (not tmpfs): the edits' flushes are part of
what is measured.
"""

import argparse
import os
import shutil
import subprocess
import time

import bench

GiB = 1 << 30


def batch(programs, work, count, reps):
    """Median seconds of one in-place edit of each of `count` files."""
    folder = os.path.join(work, "batch")
    os.mkdir(folder)
    model = bench.make(os.path.join(work, "batch-model.wma"), 64 * 1024, False, bench.RESERVE)
    files = []
    for n in range(count):
        files.append(os.path.join(folder, f"{n:04d}.wma"))
        shutil.copyfile(model, files[-1])
    bench.sync_fs(work)
    times = {name: [] for name in programs}
    loops = 0
    for rep in range(reps):
        order = list(programs.items())
        if rep % 2:
            order.reverse()
        for name, path in order:
            # Every loop changes the title, so every run writes.
            title = bench.SAME_LENGTH[loops % 2]
            loops += 1
            bench.log(f"  batch of {count} in-place edits, {name}, run {rep + 1} of {reps}")
            env = dict(os.environ, PROGRAM=path, TITLE=title)
            start = time.perf_counter()
            subprocess.run(["bash", "-c", bench.BATCH_LOOP, "bash"] + files, env=env, check=True)
            times[name].append(time.perf_counter() - start)
            for checked in files[:: count // 20 or 1]:
                bench.expect(checked, title)
    shutil.rmtree(folder)
    os.unlink(model)
    return {name: bench.median_ms(values) for name, values in times.items()}


def replacement(programs, work, reps):
    """Median milliseconds of one replacement of a 1 GiB file."""
    source = bench.make(os.path.join(work, "replace-source.wma"), GiB, sparse=False)
    fresh = os.path.join(work, "replace.wma")
    times = {name: [] for name in programs}
    for rep in range(reps):
        order = list(programs.items())
        if rep % 2:
            order.reverse()
        for name, path in order:
            bench.log(f"  1 GiB replacement, {name}, run {rep + 1} of {reps}")
            shutil.copyfile(source, fresh)
            bench.sync_fs(work)
            inode = os.stat(fresh).st_ino
            seconds, status = bench.spawn([path, fresh, bench.LONGER])
            if status != 0:
                raise RuntimeError(f"{path} exited with status {status}")
            bench.expect(fresh, bench.LONGER, inode, same_inode=False)
            times[name].append(seconds)
            os.unlink(fresh)
            bench.sync_fs(work)
    os.unlink(source)
    return {name: bench.median_ms(values) for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", required=True, help="the program compared against")
    parser.add_argument("--program", required=True, help="the program measured")
    parser.add_argument("--work", required=True, help="folder on the ordinary file system")
    parser.add_argument("--count", type=int, default=1000, help="files in the batch")
    parser.add_argument("--reps", type=int, default=5, help="runs of each case per program")
    args = parser.parse_args()
    programs = {"base": os.path.realpath(args.base), "new": os.path.realpath(args.program)}

    rows = [
        (f"batch of {args.count} in-place edits", batch(programs, args.work, args.count, args.reps)),
        ("one 1 GiB replacement", replacement(programs, args.work, args.reps)),
    ]
    print("| Case | base | new | new / base |")
    print("|---|---|---|---|")
    for name, medians in rows:
        print(f"| {name} | {bench.fmt_ms(medians['base'])} | {bench.fmt_ms(medians['new'])} "
              f"| {medians['new'] / medians['base']:.3f} |")


if __name__ == "__main__":
    main()
