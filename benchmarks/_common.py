"""Shared helpers of the side-by-side benchmarks: timing every side the same way, and the peak memory
of a fit in a child process."""
import json
import math
import subprocess
import sys
import time


def rounds_for(n_samples: int) -> tuple[int, bool]:
    """How many timed rounds, and whether an untimed warm-up round comes first: more rounds where a
    fit is short and noisy, fewer where one fit already takes seconds."""
    if n_samples <= 20_000:
        return 5, True
    if n_samples <= 200_000:
        return 3, True
    return 2, False


def interleaved_best(sides: dict, rounds: int, warmup: bool = True) -> dict:
    """Best wall time in seconds of every side (name -> callable), timed the same way: after one
    untimed warm-up call of each side (when `warmup`), `rounds` rounds that call every side once, in
    an order that alternates from round to round, so no side always runs first or on a cold cache."""
    names = list(sides)
    if warmup:
        for name in names:
            sides[name]()
    best = {name: math.inf for name in names}
    for round_ in range(rounds):
        for name in names if round_ % 2 == 0 else reversed(names):
            start = time.perf_counter()
            sides[name]()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def timing_note(rounds: int, warmup: bool) -> str:
    return (f"best of {rounds} interleaved rounds" + (" after a warm-up round" if warmup else "")
            + ", each side timed the same way")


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
