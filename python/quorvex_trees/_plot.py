"""plot_tree and plot_node: a fitted routing tree drawn with matplotlib (imported only when a plot is
asked for). plot_tree lays the multiway tree out tidily and labels every edge with the values it
carries; plot_node shows how one node cuts its feature (or pair of features) into bins and children."""
from __future__ import annotations

import math
import re
import textwrap
from typing import TYPE_CHECKING, Any, Sequence

from ._text import check_decimals
from ._view import TreeView, fmt, tree_view

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["plot_tree", "plot_node"]

_CLASS_COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                 "#bcbd22", "#17becf"]
_CHILD_COLORS = ["#66c2a5", "#fc8d62", "#8da0cb", "#e78ac3", "#a6d854", "#ffd92f", "#e5c494", "#b3b3b3"]
_LABEL_WIDTH = 24  # characters per line of an edge label
_LABEL_LINES = 4
_NAME_WIDTH = 22  # characters per line of a feature name in a node box
_GAP_IN = 0.12  # inches between neighbouring boxes
_BOX_PAD, _LABEL_PAD = 0.4, 0.15  # padding of node boxes and edge labels, in font sizes
_MAX_FIGURE_IN = (60.0, 40.0)  # largest figure plot_tree makes; bigger trees get a smaller font
_COMPARISON = re.compile(r" (<=|>|!=|=|not in|in|is not|is) ")


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - exercised only without matplotlib
        raise ImportError("plotting a tree needs matplotlib; install it with `pip install matplotlib` "
                          "or `pip install quorvex-trees[plot]`") from error
    return plt


# -- plot_tree ---------------------------------------------------------------------------------
def plot_tree(model: Any, *, ax: Axes | None = None, max_depth: int | None = None,
              feature_names: Sequence[str] | None = None, class_names: Sequence[Any] | None = None, decimals: int = 2,
              fontsize: float | None = None, filled: bool = True) -> Axes:
    """Draw a fitted tree.

    Each node is a box (its feature, or the class or value of a leaf, with its sample count and
    impurity); each edge is labelled with the values of the parent's feature that it carries. Leaves
    are coloured by class (stronger when purer) or by value. The layout gives every node its own
    column span, so boxes never overlap; when ``ax`` is given the font shrinks to fit it.

    Parameters
    ----------
    model : fitted QuorvexTreeClassifier or QuorvexTreeRegressor (or an object with ``tree_export()``)
    ax : matplotlib Axes, optional
        Axes to draw on; by default a new figure sized to the tree.
    max_depth : int, optional
        Deepest level drawn; a deeper subtree is shown as one box saying how many nodes it holds.
    feature_names, class_names : optional
        As in :func:`export_text`.
    decimals : int, default 2
        Decimals of thresholds, values and impurities, from 0 to 17.
    fontsize : float, optional
        Font size of the boxes (edge labels are slightly smaller); chosen to fit when not given.
    filled : bool, default True
        Colour the leaves.

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    _check_depth(max_depth)
    check_decimals(decimals)
    view = tree_view(model, feature_names=feature_names, class_names=class_names)
    order = list(view.walk(max_depth=max_depth))
    shown = set(order)
    children = {i: [c for c in view.nodes[i]["children"] if c in shown] for i in order}
    leaf_values = [v[0] for i in order if view.nodes[i]["is_leaf"] and not view.is_classifier
                   for v in [view.node_value(view.nodes[i]) or [0.0]]]
    value_range = (min(leaf_values), max(leaf_values)) if leaf_values else (0.0, 1.0)

    own_figure = ax is None
    if own_figure:
        _, ax = plt.subplots(figsize=(6, 4))
    figure = ax.figure
    base = 9.0 if fontsize is None else float(fontsize)
    boxes, labels = {}, {}
    for i in order:
        node = view.nodes[i]
        text, face = _node_box(view, node, children[i] == [] and not node["is_leaf"], decimals, filled, value_range)
        boxes[i] = ax.text(0, 0, text, ha="center", va="center", fontsize=base, zorder=3, gid=f"node-{i}",
                           bbox=dict(boxstyle=f"round,pad={_BOX_PAD}", fc=face, ec="#555555", lw=0.8))
        for route in view.routes(node) if children[i] else []:
            label = _wrap(view.describe_route(node, route, decimals, short=True))
            labels[route.child] = ax.text(0, 0, label, ha="center", va="bottom", fontsize=base * 0.85, zorder=2,
                                          color="#222222", gid=f"edge-{i}-{route.child}",
                                          bbox=dict(boxstyle=f"square,pad={_LABEL_PAD}", fc="white", ec="none",
                                                    alpha=0.9))
    # Measure every box and label at the base font size, in inches (the text and its padding).
    renderer = figure.canvas.get_renderer()
    dpi = figure.dpi

    def size(t, pad):
        extent = t.get_window_extent(renderer)
        padding = 2 * pad * t.get_fontsize() / 72 * dpi
        return extent.width + padding, extent.height + padding

    box_size = {i: size(t, _BOX_PAD) for i, t in boxes.items()}
    label_size = {i: size(t, _LABEL_PAD) for i, t in labels.items()}
    width = {i: max(box_size[i][0], label_size[i][0] if i in labels else 0.0) / dpi + _GAP_IN for i in order}
    x = _tidy_layout(view.root, children, width)
    left = min(x[i] - width[i] / 2 for i in order) - _GAP_IN
    right = max(x[i] + width[i] / 2 for i in order) + _GAP_IN
    span_in = right - left
    levels = max(view.nodes[i]["depth"] for i in order) + 1
    # One level is as tall as the tallest box and edge label stacked, plus room for the edges.
    level_in = (max(h for _, h in box_size.values()) + max((h for _, h in label_size.values()), default=0.0)
                ) / dpi + 0.3
    if own_figure:
        scale = min(1.0, _MAX_FIGURE_IN[0] / span_in, _MAX_FIGURE_IN[1] / (levels * level_in))
        figure.set_size_inches(max(3.0, span_in * scale), max(2.0, levels * level_in * scale))
        ax.set_position([0.0, 0.0, 1.0, 1.0])
    else:
        area = ax.get_window_extent(renderer)
        scale = 1.0 if fontsize is not None else min(1.0, area.width / dpi / span_in,
                                                      area.height / dpi / (levels * level_in))
    for t in boxes.values():
        t.set_fontsize(base * scale)
    for t in labels.values():
        t.set_fontsize(base * 0.85 * scale)
    ax.set_xlim(left, right)
    ax.set_ylim(-levels + 0.5, 0.5)
    ax.set_axis_off()
    level_px = ax.get_window_extent(renderer).height / levels
    for i in order:
        depth = view.nodes[i]["depth"]
        boxes[i].set_position((x[i], -depth))
        if i in labels:  # on top of the child's box: half its height above its centre, in level units
            labels[i].set_position((x[i], -depth + 0.5 * box_size[i][1] * scale / max(level_px, 1e-9) + 0.02))
        for c in children[i]:
            ax.plot([x[i], x[c]], [-depth, -depth - 1], color="#888888", lw=0.9, zorder=1)
    return ax


def _node_box(view: TreeView, node: dict, truncated: bool, decimals: int, filled: bool, value_range):
    impurity = f"impurity {fmt(node['impurity'], decimals)}"
    count = f"n = {node['n_samples']}"
    if truncated:
        return f"({view.subtree_size(node['id'])} nodes)\n{count}", "#eeeeee"
    if not node["is_leaf"]:
        names = [view.name(g) for g in view.node_groups(node)]
        name = " × ".join(names)
        if len(name) > _NAME_WIDTH:
            name = " ×\n".join("\n".join(textwrap.wrap(n, _NAME_WIDTH, break_long_words=False) or [n])
                                for n in names)
        return f"{name}\n{count}\n{impurity}", "white"
    if view.is_classifier:
        classes = view.predicted_classes(node)
        head = "class: " + (classes[0] if len(classes) == 1 else ", ".join(classes))
        face = _class_face(view.class_shares(node), view.predicted_indices(node)[0]) if filled else "white"
    else:
        values = view.node_value(node) or [0.0]
        head = "value: " + ", ".join(fmt(v, decimals) for v in values)
        face = _value_face(values[0], value_range) if filled else "white"
    return f"{head}\n{count}\n{impurity}", face


def _class_face(shares: Sequence[float] | None, best: int):
    """A leaf's colour: its predicted class's, stronger the larger that class's probability."""
    if not shares:
        return "white"
    share = shares[best]
    strength = (share - 1.0 / len(shares)) / (1.0 - 1.0 / len(shares)) if len(shares) > 1 else 1.0
    return _blend(_CLASS_COLORS[best % len(_CLASS_COLORS)], 0.15 + 0.55 * strength)


def _value_face(value: float, value_range):
    low, high = value_range
    t = 0.5 if high <= low else (value - low) / (high - low)
    return _blend("#e6550d", 0.1 + 0.6 * t)


def _blend(color: str, alpha: float):
    """The colour laid with opacity ``alpha`` over white, so that the box text stays legible."""
    rgb = [int(color[k:k + 2], 16) / 255.0 for k in (1, 3, 5)]
    return tuple(1.0 - alpha * (1.0 - c) for c in rgb)


def _wrap(text: str) -> str:
    """An edge label broken at its " or " joints, then at spaces, into a few short lines."""
    # Keep every comparison ("shop = B", "age <= 3", "x is missing") on one line.
    text = _COMPARISON.sub(lambda m: "\u00a0" + m.group(1).replace(" ", "\u00a0") + "\u00a0", text)
    pieces = text.split(" or ")
    lines: list[str] = []
    for k, piece in enumerate(pieces):
        piece = piece + (" or" if k < len(pieces) - 1 else "")
        lines.extend(textwrap.wrap(piece, _LABEL_WIDTH, break_long_words=False, break_on_hyphens=False) or [piece])
    if len(lines) > _LABEL_LINES:
        lines = lines[:_LABEL_LINES - 1] + ["…"]
    return "\n".join(lines).replace("\u00a0", " ")


def _tidy_layout(root: int, children: dict[int, list[int]], width: dict[int, float]) -> dict[int, float]:
    """Horizontal centres of a multiway tree's nodes: subtrees packed left to right as close as their
    outlines allow (nodes of one level never overlap, given each node's width), parents centred over
    their first and last child."""
    offsets: dict[int, float] = {}  # centre of a node relative to its parent's

    def place(node: int, depth: int) -> dict[int, tuple[float, float]]:
        """The outline of the subtree: per level, its left and right edges relative to ``node``."""
        outline = {depth: (-width[node] / 2, width[node] / 2)}
        kids = children[node]
        if not kids:
            return outline
        merged: dict[int, tuple[float, float]] = {}
        shifts = []
        for kid in kids:
            shape = place(kid, depth + 1)
            shift = 0.0 if not merged else max(merged[d][1] - shape[d][0] for d in shape if d in merged)
            shifts.append(shift)
            for d, (low, high) in shape.items():
                low, high = low + shift, high + shift
                merged[d] = (min(merged[d][0], low), max(merged[d][1], high)) if d in merged else (low, high)
        centre = (shifts[0] + shifts[-1]) / 2.0
        for kid, shift in zip(kids, shifts):
            offsets[kid] = shift - centre
        for d, (low, high) in merged.items():
            outline[d] = (low - centre, high - centre)
        return outline

    place(root, 0)
    x = {root: 0.0}
    stack = [root]
    while stack:
        node = stack.pop()
        for kid in children[node]:
            x[kid] = x[node] + offsets[kid]
            stack.append(kid)
    return x


# -- plot_node ---------------------------------------------------------------------------------
def plot_node(model: Any, node: int, *, ax: Axes | None = None, feature_names: Sequence[str] | None = None,
              class_names: Sequence[Any] | None = None, decimals: int = 2) -> Axes:
    """Draw how one internal node routes.

    For a node on one feature, the feature's values (or its categories) are cut into the node's
    bins, each bin shaded by the child it goes to, with the class mix (or the mean target) and the
    number of training samples of each bin; the bin of missing values is drawn apart. For a node on
    a pair of features, the plane of the two features is cut into the pair's bins and shaded by
    child. This is the picture that explains a route such as "very low or very high".

    Parameters
    ----------
    model : fitted QuorvexTreeClassifier or QuorvexTreeRegressor (or an object with ``tree_export()``)
    node : int
        Id of an internal node (``apply`` gives leaf ids; ``export_text`` and ``plot_tree`` show the tree).
    ax : matplotlib Axes, optional
    feature_names, class_names, decimals : optional
        As in :func:`plot_tree`.

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    check_decimals(decimals)
    view = tree_view(model, feature_names=feature_names, class_names=class_names)
    if isinstance(node, bool) or not isinstance(node, (int,)) and not hasattr(node, "__index__"):
        raise TypeError(f"node must be an int node id, got {type(node).__name__}")
    node = int(node)
    if not 0 <= node < len(view.nodes):
        raise ValueError(f"node must be a node id between 0 and {len(view.nodes) - 1}, got {node}")
    data = view.nodes[node]
    if data["is_leaf"]:
        raise ValueError(f"node {node} is a leaf: it routes nothing")
    if ax is None:
        _, ax = plt.subplots(figsize=(8, 4.8) if data.get("routing_kind") == "pair" else (8, 4.2))
    routes = view.routes(data)
    child_of_bin = {b: k for k, route in enumerate(routes) for b in route.bins}
    decimals = view.node_decimals(data, decimals)
    if data.get("routing_kind") == "pair":
        _plot_pair(view, data, child_of_bin, routes, ax, decimals)
    else:
        _plot_single(view, data, child_of_bin, routes, ax, decimals)
    names = " × ".join(view.name(g) for g in view.node_groups(data))
    ax.set_title(f"node {node}: routes on {names} (n = {data['n_samples']}) into {len(routes)} children",
                 fontsize=11)
    return ax


def _child_handles(routes, plt_patches):
    return [plt_patches.Patch(fc=_CHILD_COLORS[k % len(_CHILD_COLORS)], ec="none", alpha=0.55,
                              label=f"to child {k + 1} (node {route.child})") for k, route in enumerate(routes)]


def _plot_single(view: TreeView, node: dict, child_of_bin, routes, ax, decimals):
    from matplotlib import patches

    n_bins = len(node["bin_to_partition"])
    missing_bin = n_bins - 1
    # Cells of equal width in value order (categories grouped by bin), then the missing bin apart.
    if node["is_categorical"]:
        cells = []  # (bin, label)
        for b in range(missing_bin):
            for column in view.categories_in_order(node["bin_categories"][b]):
                cells.append((b, view.category(column)))
    else:
        cells = [(b, "") for b in range(missing_bin)]
    positions = list(range(len(cells))) + [len(cells) + 0.5]
    cells.append((missing_bin, "missing"))
    bin_span = {}
    for (b, _), position in zip(cells, positions):
        low, high = bin_span.get(b, (position, position))
        bin_span[b] = (min(low, position), max(high, position))

    if view.is_classifier:
        counts = [stats[0] if stats else [] for stats in node["bin_counts"]]
        n_classes = len(view.class_names[0])
        heights = [[c / sum(row) for c in row] if row and sum(row) > 0 else [0.0] * n_classes for row in counts]
        ylabel = "class share" + (" (first output)" if len(view.class_names) > 1 else "")
    else:
        means = view.bin_means(node)
        if any(m is not None for m in means):
            heights = [[m[0]] if m is not None else [0.0] for m in means]
            ylabel = "mean target" + (" (first output)" if (node["bin_counts"] and len(node["bin_counts"][0]) > 1)
                                      else "")
        else:  # absolute error keeps no sums: show how many samples each bin holds instead
            heights = [[float(w)] for w in node["bin_weights"]]
            ylabel = "training weight"
    top = max((sum(h) if view.is_classifier else max(h) for h in heights), default=1.0)
    bottom = min((min(h) for h in heights), default=0.0)
    top = max(top, 1e-12) if top > 0 else 1.0
    low_limit = min(0.0, bottom)

    for b, (first, last) in bin_span.items():
        k = child_of_bin.get(b, 0)
        color = _CHILD_COLORS[k % len(_CHILD_COLORS)]
        ax.add_patch(patches.Rectangle((first - 0.5, low_limit), last - first + 1, (top - low_limit) * 1.18,
                                       fc=color, alpha=0.35, ec="none", zorder=0))
        centre = (first + last) / 2.0
        width = (last - first + 1) * 0.6
        if view.is_classifier:
            level = 0.0
            for c, h in enumerate(heights[b]):
                ax.bar(centre, h, width=width, bottom=level, color=_CLASS_COLORS[c % len(_CLASS_COLORS)], zorder=2)
                level += h
        else:
            ax.bar(centre, heights[b][0], width=width, color=_blend(color, 1.0), ec="#444444", lw=0.6, zorder=2)
        ax.text(centre, top * 1.04, f"n = {node['bin_sample_counts'][b]}", ha="center", va="bottom", fontsize=8,
                zorder=3)
    # Boundaries: thresholds between numeric bins, heavier lines between bins of categories.
    if node["is_categorical"]:
        ax.set_xticks(positions, [label for _, label in cells], rotation=30 if len(cells) > 6 else 0,
                      ha="right" if len(cells) > 6 else "center")
        for b in range(missing_bin - 1):
            ax.axvline(bin_span[b][1] + 0.5, color="#333333", lw=1.2, zorder=1)
        ax.set_xlabel(view.name(view.node_groups(node)[0]) + " (categories grouped by bin)")
    else:
        thresholds = node["thresholds"][:-1]
        ticks = [k + 0.5 for k in range(len(thresholds))] + [positions[-1]]
        ax.set_xticks(ticks, [fmt(t, decimals) for t in thresholds] + ["missing"])
        for t in ticks[:-1]:
            ax.axvline(t, color="#333333", lw=1.0, ls="--", zorder=1)
        ax.set_xlabel(view.name(view.node_groups(node)[0]) + " (bins between the cut points)")
    ax.axvline(positions[-2] + 0.75, color="#999999", lw=0.8, zorder=1)
    ax.set_xlim(-0.6, positions[-1] + 0.6)
    ax.set_ylim(low_limit, (top - low_limit) * 1.2 + low_limit)
    if view.is_classifier:
        ax.set_yticks([0.0, 0.25, 0.5, 0.75, 1.0])
    ax.set_ylabel(ylabel)
    handles = _child_handles(routes, patches)
    if view.is_classifier:
        handles += [patches.Patch(fc=_CLASS_COLORS[c % len(_CLASS_COLORS)], label=f"class {name}")
                    for c, name in enumerate(view.class_names[0])]
    ax.legend(handles=handles, fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)
    ax.figure.subplots_adjust(right=0.72)


def _axis_cells(view: TreeView, node: dict, axis: int, decimals: int):
    """The cells of one pair axis, in display order: a representative routing value and a tick label
    for every interval between the axis's cut points (or every category), then one for missing."""
    info = node["pair_axes"][axis]
    if info["kind"] == "categorical":
        columns = [int(c) for c in info["columns"]]
        cells = [(("category", c), view.category(c)) for c in columns]
        cuts = []
    else:
        cuts = sorted({float(inner["threshold"]) for inner in node["pair_inner_tree"]
                       if not inner["is_leaf"] and inner["axis"] == axis})
        bounds = [-math.inf] + cuts + [math.inf]
        cells = []
        for low, high in zip(bounds[:-1], bounds[1:]):
            value = high if math.isfinite(high) else (low + 1.0 if math.isfinite(low) else 0.0)
            cells.append((("value", value), ""))
    cells.append((("missing", None), "missing"))
    return cells, cuts


def _route_pair(node: dict, representatives) -> int:
    """The bin of a point given by one representative per axis, walked through the pair's inner tree."""
    tree = node["pair_inner_tree"]
    index = 0
    while not tree[index]["is_leaf"]:
        inner = tree[index]
        kind, value = representatives[inner["axis"]]
        if kind == "missing":
            index = inner["missing"]
        elif inner["kind"] == "categorical":
            index = inner["right"] if value == inner["category"] else inner["left"]
        else:
            index = inner["left"] if value <= inner["threshold"] else inner["right"]
    return tree[index]["bin"]


def _plot_pair(view: TreeView, node: dict, child_of_bin, routes, ax, decimals):
    from matplotlib import patches

    x_cells, x_cuts = _axis_cells(view, node, 0, decimals)
    y_cells, y_cuts = _axis_cells(view, node, 1, decimals)
    # Cells are unit squares; the missing row and column stand half a unit apart from the rest.
    x_pos = [float(k) for k in range(len(x_cells) - 1)] + [len(x_cells) - 0.5]
    y_pos = [float(k) for k in range(len(y_cells) - 1)] + [len(y_cells) - 0.5]
    cell_bins: dict[int, list[tuple[float, float]]] = {}
    grid = {}
    for i, (xc, xp) in enumerate(zip(x_cells, x_pos)):
        for j, (yc, yp) in enumerate(zip(y_cells, y_pos)):
            b = _route_pair(node, (xc[0], yc[0]))
            grid[i, j] = b
            cell_bins.setdefault(b, []).append((xp, yp))
            k = child_of_bin.get(b, 0)
            ax.add_patch(patches.Rectangle((xp, yp), 1.0, 1.0, fc=_CHILD_COLORS[k % len(_CHILD_COLORS)], alpha=0.55,
                                           ec="white", lw=1.0, zorder=1))
    # Dark borders where neighbouring cells belong to different bins (not across the missing gap).
    for (i, j), b in grid.items():
        if i + 2 < len(x_cells) and grid[i + 1, j] != b:
            ax.plot([x_pos[i + 1]] * 2, [y_pos[j], y_pos[j] + 1.0], color="#333333", lw=1.4, zorder=2)
        if j + 2 < len(y_cells) and grid[i, j + 1] != b:
            ax.plot([x_pos[i], x_pos[i] + 1.0], [y_pos[j + 1]] * 2, color="#333333", lw=1.4, zorder=2)
    # One annotation per bin, in the cell nearest the middle of its cells.
    for b, cells in cell_bins.items():
        mx = sum(c[0] for c in cells) / len(cells)
        my = sum(c[1] for c in cells) / len(cells)
        cx, cy = min(cells, key=lambda c: (c[0] - mx) ** 2 + (c[1] - my) ** 2)
        ax.text(cx + 0.5, cy + 0.5, _bin_summary(view, node, b, decimals), ha="center", va="center", fontsize=8,
                zorder=3)
    for axis, (cells, cuts, positions) in enumerate(((x_cells, x_cuts, x_pos), (y_cells, y_cuts, y_pos))):
        kind = node["pair_axes"][axis]["kind"]
        if kind == "categorical":
            ticks = [p + 0.5 for p in positions]
            tick_labels = [label for _, label in cells]
        else:
            ticks = [float(k + 1) for k in range(len(cuts))] + [positions[-1] + 0.5]
            tick_labels = [fmt(t, decimals) for t in cuts] + ["missing"]
        name = view.name(view.node_groups(node)[axis])
        suffix = " (cut points)" if kind == "continuous" else ""
        if axis == 0:
            ax.set_xticks(ticks, tick_labels, rotation=30 if len(ticks) > 6 else 0)
            ax.set_xlabel(name + suffix)
            ax.set_xlim(-0.1, positions[-1] + 1.1)
        else:
            ax.set_yticks(ticks, tick_labels)
            ax.set_ylabel(name + suffix)
            ax.set_ylim(-0.1, positions[-1] + 1.1)
    ax.set_aspect("auto")
    ax.legend(handles=_child_handles(routes, patches), fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0),
              borderaxespad=0.0)
    ax.figure.subplots_adjust(right=0.72)


def _bin_summary(view: TreeView, node: dict, b: int, decimals: int) -> str:
    n = node["bin_sample_counts"][b]
    if view.is_classifier:
        counts = node["bin_counts"][b][0] if node["bin_counts"][b] else []
        total = sum(counts)
        if total <= 0:
            return f"n = {n}"
        best = max(range(len(counts)), key=lambda k: (counts[k], -k))
        return f"{view.class_names[0][best]}: {100.0 * counts[best] / total:.0f}%\nn = {n}"
    mean = view.bin_means(node)[b]
    return f"mean {fmt(mean[0], decimals)}\nn = {n}" if mean is not None else f"n = {n}"


def _check_depth(max_depth):
    if max_depth is not None and (isinstance(max_depth, bool) or not isinstance(max_depth, int) or max_depth < 0):
        raise ValueError(f"max_depth must be None or a non-negative int, got {max_depth!r}")
