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
import json, sys, time
import numpy as np

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

spec = json.loads(sys.argv[1])
exec(spec["setup"])
with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM) to the current RSS
    f.write("5")
rss_before = status_kib("VmRSS")
start = time.perf_counter()
exec(spec["fit"])
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peak_extra_mib": (status_kib("VmHWM") - rss_before) / 1024.0}))
"""


def fit_in_child(setup: str, fit: str) -> dict:
    """Run `setup` then `fit` in a fresh interpreter; return fit seconds and the peak RSS the fit added (Linux)."""
    out = subprocess.run([sys.executable, "-c", _CHILD, json.dumps({"setup": setup, "fit": fit})],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])
