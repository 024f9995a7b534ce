"""What the crash-state tests of this folder share: the checker loaded from
its path, and a traced run replayed into its model, checked to give the
folder the run left."""
import os
import sys

PAGE = 4096


def load_checker(path):
    """The checker's module, crashstates.py at `path`."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    import crashstates
    return crashstates


def replay(cs, folder, before, after, tracefile):
    """The checker's model of the traced run, and a builder of its crash
    states that starts from the folder `before`; exits where the model does
    not give the folder `after` the run."""
    tracer = cs.Tracer(folder, before, PAGE)
    for call in cs.read_calls(tracefile):
        tracer.feed(*call)
    live = {n: bytes(tracer.data[o.oid]) for n, o in tracer.names.items() if not o.is_dir}
    real = {n: e['data'] for n, e in after.items() if not e['dir']}
    if live != real:
        sys.exit('replaying the trace does not give the folder after the run')
    builder = cs.StateBuilder(tracer, PAGE)
    builder.initial = {n: tracer.objs[i + 1] for i, n in enumerate(before)}
    return tracer, builder
