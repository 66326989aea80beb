"""The fit's growth drawn on stderr for the command line: a tqdm bar when tqdm is installed, else one line
rewritten in place."""
from __future__ import annotations

import sys


def progress_reporter(enabled: bool | None, limit: int | None):
    """A callback drawing growth on stderr (a tqdm bar when tqdm is installed), or None."""
    if enabled is None:
        enabled = sys.stderr.isatty()
    if not enabled:
        return None, lambda: None
    try:
        from tqdm import tqdm
    except ImportError:
        tqdm = None
    if tqdm is not None:
        bar = tqdm(total=limit, desc="growing", unit=" leaves", file=sys.stderr, leave=False)

        def report(nodes_grown: int, leaves: int, elapsed_seconds: float) -> None:
            bar.n = leaves
            bar.set_postfix(nodes=nodes_grown, refresh=False)
            bar.refresh()

        return report, bar.close

    def report(nodes_grown: int, leaves: int, elapsed_seconds: float) -> None:
        sys.stderr.write(f"\rgrowing: {nodes_grown} nodes, {leaves} leaves, {elapsed_seconds:.1f} s")
        sys.stderr.flush()

    return report, lambda: sys.stderr.write("\n")
