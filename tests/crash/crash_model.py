"""What the crash-state tests of this folder share: a traced run replayed
into the power-loss model, checked to give the folder the run left."""
import sys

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
