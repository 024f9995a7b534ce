"""What the crash-state tests of this folder share: a traced run replayed
into the power-loss model, checked to give the folder the run left."""
import collections
import os
import shutil
import sys
import tempfile

import powerloss

PAGE = powerloss.PAGE


def replay(folder, before, after, tracefile):
    """The model of the traced run that starts from the folder `before`;
    exits where the model does not give the folder `after` the run."""
    run = powerloss.replay_trace(folder, before, tracefile, PAGE)
    real = {n: e['data'] for n, e in after.items() if not e['dir']}
    if run.live_files() != real:
        sys.exit('replaying the trace does not give the folder after the run')
    return run


# A traced retitle of a copy of a file: the folder it ran in, the file's
# name there (as bytes, the model's names), the folder before and after,
# the model, and the trace's path.
Retitle = collections.namedtuple(
    'Retitle', 'folder fname target before after model tracefile old new')


def trace_retitle(argv, file, title, inject, workroot):
    """Runs `argv` FILE TITLE under the tracer on a copy of `file` in a new
    folder of `workroot`; exits where the run fails or leaves the file as
    it was."""
    fname = os.path.basename(file)
    target = os.fsencode(fname)
    folder = tempfile.mkdtemp(prefix='run-', dir=workroot)
    shutil.copy2(file, os.path.join(folder, fname))
    before = powerloss.snapshot(folder)
    tracefile = os.path.join(workroot, 'trace.txt')
    run = powerloss.run_traced(argv + [fname, title], folder, tracefile, inject)
    if run.returncode != 0:
        sys.exit('the traced run failed: %s' % run.stderr.decode(errors='replace'))
    after = powerloss.snapshot(folder)
    model = replay(folder, before, after, tracefile)
    old = before[target]['data']
    new = after[target]['data']
    if new == old:
        sys.exit('the traced run did not change the file')
    return Retitle(folder, fname, target, before, after, model, tracefile, old, new)
