#!/usr/bin/python3
"""links_crash_states.py PROGRAM FILE TITLE --links split|keep [--inject FAULT]...
                         [--named-new-file] --workdir DIR [--max-next N]

Power loss during a retitle of a file with two hard links (FILE and
other.wma beside it), judged with the power-loss model of powerloss.py. The
run is PROGRAM --split-links or --keep-links FILE TITLE, through a wrapper that first links other.wma to FILE. With
--named-new-file, the run is refused unnamed files (O_TMPFILE), so that the
new file or the backup is made at the temporary name.

Every crash state must hold, at FILE:
  split  the old or the new file; other.wma, where it exists, the old one.
  keep   the old or the new file, the same file as other.wma, or else (the
         rewrite cut short) the backup .asftitle~FILE~INODE beside it
         holding the old file whole.
Then, for every distinct state that holds any name but FILE and other.wma
(up to --max-next of them), a query must print the old title where a
backup is left (the new one where its record says the rewrite finished),
the old or the new one otherwise, and change nothing; and the next retitle
must leave FILE (and other.wma, the same file) exactly as the traced run
did, and nothing else beside it but a finished rewrite's backup. The states
are materialized as new files: each backup's record is bound to the file
materialized beside it first.
"""
import argparse
import ctypes
import fcntl
import os
import struct
import shutil
import subprocess
import sys
import tempfile

import crash_model
import powerloss

OTHER = b'other.wma'
BACKUP_PREFIX = b'.asftitle~'
BACKUP_MARK = 'user.asftitle.backup'


def write_wrapper(workroot, program, option):
    wrapper = os.path.join(workroot, 'linked-run')
    with open(wrapper, 'w') as fh:
        fh.write('#!/bin/bash\n'
                 '# The file has a second name before the run, as a library linked to a\n'
                 '# download folder has; the option goes with a retitle only.\n'
                 '[[ -e other.wma ]] || ln -- "$1" other.wma\n'
                 '(( $# > 1 )) && exec "%s" %s "$@"\n'
                 'exec "%s" "$@"\n' % (program, option, program))
    os.chmod(wrapper, 0o755)
    return wrapper


def unnamed_open_index(workroot, wrapper, path, title):
    """The index of the openat that asks for an unnamed file among those of
    the process that becomes the program (the wrapper's own first), as
    strace counts them for when=."""
    probe = tempfile.mkdtemp(prefix='probe-', dir=workroot)
    shutil.copy2(path, probe)
    trace = os.path.join(probe, 'openat.txt')
    subprocess.run(['strace', '-f', '-qq', '-e', 'trace=openat', '-o', trace, wrapper,
                    os.path.basename(path), title], cwd=probe, capture_output=True, check=True)
    with open(trace) as fh:
        lines = fh.read().splitlines()
    main_pid = lines[0].split()[0]
    calls = [line for line in lines if line.split()[0] == main_pid and ' openat(' in line]
    shutil.rmtree(probe)
    for index, line in enumerate(calls, 1):
        if 'O_TMPFILE' in line:
            return index
    sys.exit('the program made no unnamed file')


FS_IOC_GETVERSION = 0x80087601
STATX_BTIME = 0x800
AT_EMPTY_PATH = 0x1000


def binding_of(path):
    """The words of a backup record that bind it to the file at `path`: its
    device, inode, generation and birth time ("-" where the file system has
    none), read as the program reads them."""
    st = os.lstat(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        try:
            buf = bytearray(8)
            fcntl.ioctl(fd, FS_IOC_GETVERSION, buf)
            generation = str(struct.unpack('<I', bytes(buf[:4]))[0])
        except OSError:
            generation = '-'
        libc = ctypes.CDLL(None, use_errno=True)
        statx = ctypes.create_string_buffer(256)
        birth = '-'
        if libc.statx(fd, b'', AT_EMPTY_PATH, STATX_BTIME, statx) == 0:
            mask = struct.unpack_from('<I', statx, 0)[0]
            if mask & STATX_BTIME:
                seconds, nanoseconds = struct.unpack_from('<qI', statx, 80)
                birth = str(seconds * 1000000000 + nanoseconds)
    finally:
        os.close(fd)
    return [str(st.st_dev), str(st.st_ino), generation, birth]


def bind_backup_to_its_file(dest, target):
    """Names the backup in `dest` after the inode its file has there, as the
    program looks for it, and binds its record to that file, as the file a
    real crash leaves is the one the backup was taken of. The backup's name
    holds the inode the traced run's file had; the file materialized has
    another. A record that says the rewrite finished gets the times the file
    shows: the model makes it durable only with the file's data. One that
    says the rewrite made its last write says so of a boot before the power
    loss. Returns whether a backup's record says the rewrite finished."""
    folder = os.fsencode(dest)
    file_path = os.path.join(folder, target)
    inode = str(os.lstat(file_path).st_ino).encode()
    finished = False
    for name in os.listdir(folder):
        if name.startswith(BACKUP_PREFIX):
            named = name[:name.rindex(b'~') + 1] + inode
            if named != name:
                os.rename(os.path.join(folder, name), os.path.join(folder, named))
            backup = os.path.join(folder, named)
            if BACKUP_MARK not in os.listxattr(backup):
                continue  # a backup whose record was lost: nothing to bind
            words = os.getxattr(backup, BACKUP_MARK).decode().split(' ')
            words[2:6] = binding_of(file_path)
            if len(words) > 10 and words[9] == 'written':
                # Made before the power loss: in another boot than the next run's.
                words[10] = 'a-boot-before-the-power-loss'
            if len(words) > 9 and words[9] == 'done':
                st = os.lstat(file_path)
                words[10:13] = [str(st.st_size), str(st.st_mtime_ns), str(st.st_ctime_ns)]
                finished = True
            os.setxattr(backup, BACKUP_MARK, ' '.join(words).encode())
    return finished


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('program')
    ap.add_argument('file')
    ap.add_argument('title')
    ap.add_argument('--links', choices=('split', 'keep'), required=True)
    ap.add_argument('--inject', action='append', default=[])
    ap.add_argument('--named-new-file', action='store_true')
    ap.add_argument('--workdir', required=True)
    ap.add_argument('--max-next', type=int, default=60)
    args = ap.parse_args()
    workroot = os.path.abspath(args.workdir)
    program = os.path.abspath(args.program)
    wrapper = write_wrapper(workroot, program, '--%s-links' % args.links)

    if args.named_new_file:
        args.inject.append('openat:error=EOPNOTSUPP:when=%d' % unnamed_open_index(
            workroot, wrapper, args.file, args.title))
    traced = crash_model.trace_retitle([wrapper], args.file, args.title, args.inject, workroot)
    folder, fname, target, model, tracefile = (traced.folder, traced.fname, traced.target,
                                               traced.model, traced.tracefile)
    old, new = traced.old, traced.new
    expected_names = {target, OTHER}
    old_title = subprocess.run([program, args.file], capture_output=True).stdout
    new_title = subprocess.run([program, os.path.join(folder, fname)], capture_output=True).stdout

    states = 0
    seen = set()
    violations = []
    next_runs = []
    backup_states = 0
    for state in model.states():
        k, desc = state.cut, state.desc
        states += 1
        ns = state.names
        content = {n: state.content(oid) for n, oid in ns.items() if not state.is_dir(oid)}
        signature = tuple(sorted((n, powerloss.sha(c[0]), tuple(sorted(c[1].items())))
                                 for n, c in content.items()))
        if signature in seen:
            continue
        seen.add(signature)
        backups = [n for n in ns if n.startswith(BACKUP_PREFIX)
                   and content[n][0] == old and BACKUP_MARK in content[n][1]]
        verdict = None
        if target not in ns:
            verdict = 'no file at the name'
        elif args.links == 'split':
            if content[target][0] not in (old, new):
                verdict = 'the name holds neither the old nor the new file'
            elif OTHER in ns and content[OTHER][0] != old:
                verdict = 'the other name does not hold the old file'
            elif backups:
                verdict = 'a split left a backup'
        else:
            if OTHER in ns and ns[OTHER] != ns[target]:
                verdict = 'the names hold two files'
            elif content[target][0] not in (old, new) and not backups:
                verdict = 'a half-written file without its backup'
        if backups:
            backup_states += 1
        if verdict:
            violations.append('cut %d (%s): %s' % (k, desc, verdict))
        elif set(ns) - expected_names:
            next_runs.append((state, bool(backups)))

    failures = list(violations)
    checked = 0
    for state, backup_left in next_runs[:args.max_next]:
        k, desc = state.cut, state.desc
        checked += 1
        dest = os.path.join(workroot, 'next-%d' % checked)
        state.materialize(dest)
        finished = bind_backup_to_its_file(dest, target)
        shown = powerloss.snapshot(dest)
        query = subprocess.run([program, fname], cwd=dest, capture_output=True)
        if finished:
            allowed = (new_title,)
        else:
            allowed = (old_title,) if backup_left else (old_title, new_title)
        if query.returncode != 0 or query.stdout not in allowed:
            failures.append('cut %d (%s): the query printed %r' % (k, desc, query.stdout))
        if powerloss.snapshot(dest) != shown:
            failures.append('cut %d (%s): the query changed the folder' % (k, desc))
        edit = subprocess.run([wrapper, fname, args.title], cwd=dest, capture_output=True)
        left = powerloss.snapshot(dest)
        if edit.returncode != 0:
            failures.append('cut %d (%s): the next run failed: %s' % (k, desc, edit.stderr))
        elif left[target]['data'] != new:
            failures.append('cut %d (%s): the next run did not give the new file' % (k, desc))
        elif set(left) - expected_names and not (
                finished and all(n.startswith(BACKUP_PREFIX) for n in set(left) - expected_names)):
            # A finished rewrite's backup stays where the run wrote nothing
            # (the file has its title already), for the next that writes.
            failures.append('cut %d (%s): the next run left %s' % (k, desc, sorted(set(left) - expected_names)))
        elif args.links == 'keep' and left[OTHER]['ino'] != left[target]['ino']:
            failures.append('cut %d (%s): the next run split the names' % (k, desc))
        shutil.rmtree(dest)
    shutil.rmtree(folder)
    os.unlink(tracefile)
    print('summary: ops=%d states=%d distinct=%d with-backup=%d violations=%d next-runs=%d of %d '
          'failures=%d' % (len(model.calls), states, len(seen), backup_states, len(violations),
                           checked, len(next_runs), len(failures) - len(violations)))
    for failure in failures[:10]:
        print('  ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
