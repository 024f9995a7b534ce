#!/usr/bin/python3
"""replace_crash_states.py PROGRAM FILE TITLE --workdir DIR [--inject FAULT]...

Power loss during `PROGRAM FILE TITLE`, a retitle that needs a new file,
judged with the power-loss model of powerloss.py. Every crash state must
hold, at FILE, the old or the new file. Every distinct state that holds any
other name beside it is materialized, and a query there must succeed; then
a retitle (a second one, if the first leaves something) must leave nothing
beside FILE. The summary says "never" where a state leaves what no run
removes.
"""
import argparse
import os
import shutil
import subprocess
import sys

import crash_model
import powerloss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('program')
    ap.add_argument('file')
    ap.add_argument('title')
    ap.add_argument('--inject', action='append', default=[])
    ap.add_argument('--workdir', required=True)
    args = ap.parse_args()
    workroot = os.path.abspath(args.workdir)
    program = os.path.abspath(args.program)
    traced = crash_model.trace_retitle([program], args.file, args.title, args.inject, workroot)
    folder, fname, target, model, tracefile = (traced.folder, traced.fname, traced.target,
                                               traced.model, traced.tracefile)
    old, new = traced.old, traced.new

    states = 0
    seen = set()
    violations = []
    leftovers = []
    for state in model.states():
        states += 1
        content = {n: state.content(oid) for n, oid in state.names.items()
                   if not state.is_dir(oid)}
        signature = tuple(sorted((n, powerloss.sha(c[0]), tuple(sorted(c[1].items())))
                                 for n, c in content.items()))
        if signature in seen:
            continue
        seen.add(signature)
        if target not in content:
            violations.append('cut %d (%s): no file at the name' % (state.cut, state.desc))
        elif content[target][0] not in (old, new):
            violations.append('cut %d (%s): the name holds neither the old nor the new file'
                              % (state.cut, state.desc))
        elif set(state.names) - {target}:
            leftovers.append(state)

    cleaned = []
    never = []
    for number, state in enumerate(leftovers, 1):
        dest = os.path.join(workroot, 'next-%d' % number)
        state.materialize(dest)
        query = subprocess.run([program, fname], cwd=dest, capture_output=True)
        if query.returncode != 0:
            violations.append('cut %d (%s): the query failed: %s'
                              % (state.cut, state.desc, query.stderr))
        edits = 0
        while edits < 2:
            edits += 1
            subprocess.run([program, fname, args.title], cwd=dest, capture_output=True)
            if sorted(os.listdir(dest)) == [fname]:
                break
        left = sorted(os.listdir(dest))
        if left == [fname]:
            cleaned.append(edits)
        else:
            never.append('cut %d (%s): no run removes %s' % (state.cut, state.desc, left))
        shutil.rmtree(dest)
    shutil.rmtree(folder)
    os.unlink(tracefile)
    if never:
        fate = 'never cleaned: %d' % len(never)
    elif cleaned:
        fate = 'cleaned by edit %d' % max(cleaned)
    else:
        fate = 'none left'
    print('summary: ops=%d states=%d distinct=%d violations=%d leftover-states=%d (%s)'
          % (len(model.calls), states, len(seen), len(violations), len(leftovers), fate))
    for failure in (violations + never)[:10]:
        print('  ' + failure)
    return 1 if violations or never else 0


if __name__ == '__main__':
    sys.exit(main())
