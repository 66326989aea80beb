"""export_text: a fitted routing tree as indented text, one line per route and per leaf, in the
user's feature names, category labels and class names."""
from __future__ import annotations

from typing import Any, Sequence

from ._view import TreeView, fmt, tree_view

__all__ = ["export_text"]

MAX_DECIMALS = 17  # a float64 needs at most 17 significant digits; more only pads zeros (and costs memory)


def export_text(model: Any, *, feature_names: Sequence[str] | None = None, class_names: Sequence[Any] | None = None,
                max_depth: int | None = None, decimals: int = 3) -> str:
    """Describe a fitted tree as text.

    Every internal node lists its children, each under the condition that leads to it: intervals
    of a numeric feature (``age in (-inf, 30] or (60, +inf)``), groups of categories
    (``shop in {A, D}``), conjunctions of both features for a node that routes on a pair, and where
    missing values go (``or missing``; missing means NaN or an infinite number, or for a categorical
    feature no category or one not seen in fit). A leaf shows its class (or value), its number of
    training samples and its impurity.

    Parameters
    ----------
    model : fitted QuorvexTreeClassifier or QuorvexTreeRegressor
        Also accepted: an object with ``tree_export()`` (features are then named after columns).
    feature_names : list of str, optional
        One name per feature of the model, replacing the names it was fitted with.
    class_names : list, optional
        One label per class (a list of such lists for several outputs), replacing ``classes_``.
    max_depth : int, optional
        Deepest level printed; deeper subtrees are summarised as "truncated branch".
    decimals : int, default 3
        Decimals of thresholds, values and impurities, from 0 to 17.

    Returns
    -------
    str
        The text, one line per entry, ending with a newline.
    """
    if max_depth is not None and (isinstance(max_depth, bool) or not isinstance(max_depth, int) or max_depth < 0):
        raise ValueError(f"max_depth must be None or a non-negative int, got {max_depth!r}")
    check_decimals(decimals)
    view = tree_view(model, feature_names=feature_names, class_names=class_names)
    lines: list[str] = []
    _write(view, view.root, "", max_depth, decimals, lines)
    return "\n".join(lines) + "\n"


def check_decimals(decimals: Any) -> None:
    """`decimals` of the text and the plots: an int from 0 to MAX_DECIMALS."""
    if isinstance(decimals, bool) or not isinstance(decimals, int) or not 0 <= decimals <= MAX_DECIMALS:
        raise ValueError(f"decimals must be an int from 0 to {MAX_DECIMALS}, got {decimals!r}")


def _write(view: TreeView, node_id: int, indent: str, max_depth, decimals, lines) -> None:
    node = view.nodes[node_id]
    if node["is_leaf"]:
        lines.append(f"{indent}|--- {leaf_label(view, node, decimals)}")
        return
    if max_depth is not None and node["depth"] >= max_depth:
        size = view.subtree_size(node_id)
        lines.append(f"{indent}|--- truncated branch of {size} nodes (n={node['n_samples']})")
        return
    for route in view.routes(node):
        lines.append(f"{indent}|--- {view.describe_route(node, route, decimals)}")
        _write(view, route.child, indent + "|   ", max_depth, decimals, lines)


def leaf_label(view: TreeView, node: dict, decimals: int) -> str:
    """``class: yes (n=40, impurity=0.12)`` or ``value: 3.5 (n=40, impurity=0.8)``."""
    if view.is_classifier:
        classes = view.predicted_classes(node)
        head = f"class: {classes[0]}" if len(classes) == 1 else f"class: [{', '.join(classes)}]"
    else:
        values = view.node_value(node) or []
        shown = [fmt(v, decimals) for v in values]
        head = f"value: {shown[0]}" if len(shown) == 1 else f"value: [{', '.join(shown)}]"
    return f"{head} (n={node['n_samples']}, impurity={fmt(node['impurity'], decimals)})"
