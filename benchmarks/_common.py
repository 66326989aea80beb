"""Shared helpers of the side-by-side benchmarks: timing and peak memory of a fit in a child process."""
import json
import subprocess
import sys
import time


def best_time(fn, repeat=1):
    """Best wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


_CHILD = r"""
import json, resource, sys, time
import numpy as np
spec = json.loads(sys.argv[1])
exec(spec["setup"])
rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
exec(spec["fit"])
elapsed = time.perf_counter() - start
rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "peak_extra_mib": (rss_after - rss_before) / 1024.0}))
"""


def fit_in_child(setup: str, fit: str) -> dict:
    """Run `setup` then `fit` in a fresh interpreter; return fit seconds and the peak RSS it added."""
    out = subprocess.run([sys.executable, "-c", _CHILD, json.dumps({"setup": setup, "fit": fit})],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])
