"""monotonic_cst: the check of the parameter against the fitted columns, and the directions the engine takes.

Per input column, +1 makes the prediction non-decreasing along the column (for a binary classifier the probability
of classes_[1]), -1 non-increasing, 0 leaves it free. The engine sends a constrained column's bins to the children
in column order and clips every node's answer into the bounds its constrained ancestors leave it."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ._input import CATEGORICAL


def engine_directions(value: Any, groups: Sequence[dict[str, Any]], unsupported: str | None) -> list[int] | None:
    """The engine's per-feature directions for `value` (None: no constraint). `groups` are the fit's input columns
    in order; `unsupported` says why this fit cannot take a constraint (None when it can). ValueError or TypeError
    naming monotonic_cst and the column at fault."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"monotonic_cst must be None or an array-like of -1, 0 and 1 with one entry per input column; "
                        f"got {type(value).__name__}")
    entries = np.asarray(value, dtype=object)
    if entries.ndim != 1:
        raise ValueError(f"monotonic_cst must be 1-D with one entry per input column; got shape {entries.shape}")
    if len(entries) != len(groups):
        raise ValueError(f"monotonic_cst has {len(entries)} entries but X has {len(groups)} columns")
    directions = []
    for entry, group in zip(entries.tolist(), groups):
        if isinstance(entry, bool) or not isinstance(entry, (int, np.integer, float, np.floating)) or (
                entry not in (-1, 0, 1)):
            raise ValueError(f"monotonic_cst entries must be -1, 0 or 1; column {group['name']!r} has {entry!r}")
        direction = int(entry)
        if direction != 0 and group["kind"] == CATEGORICAL:
            raise ValueError(f"monotonic_cst constrains column {group['name']!r}, which is categorical: its "
                             "categories have no order to follow")
        directions.append(direction)
    if not any(directions):
        return None
    if unsupported is not None:
        raise ValueError(f"monotonic_cst {unsupported}")
    return directions


def check_saved(value: Any) -> None:
    """monotonic_cst as read from a model file: null or a flat list of -1, 0 and 1 (ValueError otherwise)."""
    if value is None:
        return
    if not isinstance(value, list) or not all(
            isinstance(entry, int) and not isinstance(entry, bool) and entry in (-1, 0, 1) for entry in value):
        raise ValueError("monotonic_cst must be null or a list of -1, 0 and 1")


def json_value(value: Any) -> list[int] | None:
    """monotonic_cst as a saved model writes it: None, or the list of its entries as ints."""
    if value is None:
        return None
    return [int(entry) for entry in np.asarray(value).tolist()]
