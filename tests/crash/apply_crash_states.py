#!/usr/bin/python3
"""apply_crash_states.py PROGRAM FILE --workdir DIR [--descriptors N]

Power loss during one `PROGRAM --apply list > undo.tsv` over four copies of
FILE, judged with the power-loss model of powerloss.py. Three files take a short title, written in place; one (the third in the list) a
title too long for its padding, which needs a new file. With --descriptors,
the run is allowed that many descriptors (ulimit -n), so that it works in
smaller groups of files.

Every crash state must hold, at each file's name, the old or the new file;
and every file that holds the new file must have its record, whole, in the
state's undo.tsv: the undo list a user finds after the crash gives back
every title that changed. A crash after the run's end (every call made)
must find every file new: a run that ends has made its changes durable.
"""
import argparse
import os
import shutil
import sys
import tempfile

import crash_model
import powerloss

NAMES = [b'a.wma', b'b.wma', b'd.wma', b'c.wma']
UNDO = b'undo.tsv'
LONG_TITLE = 'T' * 3000  # past the padding: a new file


def write_wrapper(workroot, program, descriptors):
    wrapper = os.path.join(workroot, 'apply-run')
    limit = 'ulimit -n %d\n' % descriptors if descriptors else ''
    with open(wrapper, 'w') as fh:
        fh.write('#!/bin/bash\n%sexec "%s" --apply "$1" > undo.tsv\n' % (limit, program))
    os.chmod(wrapper, 0o755)
    return wrapper


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('program')
    ap.add_argument('file')
    ap.add_argument('--workdir', required=True)
    ap.add_argument('--descriptors', type=int)
    args = ap.parse_args()
    workroot = os.path.abspath(args.workdir)
    wrapper = write_wrapper(workroot, os.path.abspath(args.program), args.descriptors)

    folder = tempfile.mkdtemp(prefix='apply-', dir=workroot)
    # Short titles fit the sample's padding: written in place.
    titles = {name: LONG_TITLE if name == b'd.wma' else 'New ' + name[:1].decode().upper()
              for name in NAMES}
    for name in NAMES:
        shutil.copy2(args.file, os.path.join(os.fsencode(folder), name))
    with open(os.path.join(folder, 'list'), 'w') as fh:
        fh.writelines('%s\t%s\n' % (name.decode(), titles[name]) for name in NAMES)
    before = powerloss.snapshot(folder)
    tracefile = os.path.join(workroot, 'apply-trace.txt')
    run = powerloss.run_traced([wrapper, 'list'], folder, tracefile, strsize=1 << 20)
    if run.returncode != 0:
        sys.exit('the traced run failed: %s' % run.stderr.decode(errors='replace'))
    after = powerloss.snapshot(folder)
    model = crash_model.replay(folder, before, after, tracefile)
    old = {name: before[name]['data'] for name in NAMES}
    new = {name: after[name]['data'] for name in NAMES}
    unchanged = [name for name in NAMES if new[name] == old[name]]
    if unchanged:
        sys.exit('the traced run did not change %s' % unchanged)
    replaced = sorted(name for name in NAMES if after[name]['ino'] != before[name]['ino'])
    if replaced != [b'd.wma']:
        sys.exit('the traced run replaced %s, not d.wma alone' % replaced)
    records = {}
    for line in after[UNDO]['data'].splitlines(keepends=True):
        records[line.split(b'\t', 1)[0]] = line
    if sorted(records) != sorted(NAMES):
        sys.exit('the undo list holds records of %s' % sorted(records))

    states = 0
    seen = set()
    violations = []
    new_files_seen = 0
    for state in model.states():
        k, desc = state.cut, state.desc
        states += 1
        ns = state.names
        content = {n: state.content(oid)[0] for n, oid in ns.items() if not state.is_dir(oid)}
        ended = state.ended
        signature = (ended, tuple(sorted((n, powerloss.sha(c)) for n, c in content.items())))
        if signature in seen:
            continue
        seen.add(signature)
        undo = content.get(UNDO, b'')
        for name in NAMES:
            verdict = None
            if name not in content:
                verdict = 'no file at the name'
            elif content[name] not in (old[name], new[name]):
                verdict = 'neither the old nor the new file'
            elif ended and content[name] != new[name]:
                verdict = 'the old file after the run ended'
            elif content[name] == new[name]:
                new_files_seen += 1
                if records[name] not in undo.splitlines(keepends=True):
                    verdict = 'the new file, without its record in the undo list'
            if verdict:
                violations.append('cut %d (%s): %s: %s' % (k, desc, name.decode(), verdict))
    shutil.rmtree(folder)
    os.unlink(tracefile)
    print('summary: ops=%d states=%d distinct=%d new-files=%d violations=%d'
          % (len(model.calls), states, len(seen), new_files_seen, len(violations)))
    for violation in violations[:10]:
        print('  ' + violation)
    return 1 if violations else 0


if __name__ == '__main__':
    sys.exit(main())
