"""A fitted tree as the text and plot readers see it: the engine's node export, the logical features
with their names and categories, and the class names, turned into conditions in the user's terms."""
from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from typing import Any, Iterable, Sequence

_INF = float("inf")
_MORE_DECIMALS = 6  # most decimals added to tell a node's cut points apart


@dataclass(frozen=True)
class AxisRule:
    """What a region asks of one logical feature: the values it admits, and whether it admits a
    missing value (NaN or infinite numbers, no category or an unseen one)."""

    group: int
    intervals: tuple = ((-_INF, _INF),)  # continuous: admitted (low, high] intervals, ascending, disjoint
    categories: frozenset | None = None  # categorical: admitted category columns (None: all)
    missing: bool = True

    def union(self, other: "AxisRule") -> "AxisRule":
        if self.categories is None or other.categories is None:
            categories = None
        else:
            categories = self.categories | other.categories
        return AxisRule(self.group, tuple(_merge(sorted(self.intervals + other.intervals))), categories,
                        self.missing or other.missing)


@dataclass
class Route:
    """The values of one node that lead to one child."""

    child: int
    bins: list[int]
    regions: list[list[AxisRule]] = field(default_factory=list)  # either of them admits; all rules of one must


class TreeView:
    """Read-only view of a fitted tree for rendering.

    ``export`` is the dict of ``tree_export()``; ``feature_groups`` lists the logical features in
    engine order as ``{"name", "kind", "columns"[, "categories"]}``; ``class_names`` holds one list of
    labels per output (classification) or is None (regression)."""

    def __init__(self, export: dict, feature_groups: Sequence[dict], class_names: Sequence[Sequence[Any]] | None):
        self.export = export
        self.nodes: list[dict] = export["nodes"]
        self.root: int = export["root_index"]
        self.is_classifier = "num_classes" in export
        self.groups = [dict(group) for group in feature_groups]
        self.column_owner: dict[int, tuple[int, int]] = {}
        for g, group in enumerate(self.groups):
            for position, column in enumerate(group["columns"]):
                self.column_owner[int(column)] = (g, position)
        if self.is_classifier:
            if class_names is None:
                class_names = [list(range(k)) for k in export["num_classes"]]
            self.class_names = [[str(label) for label in names] for names in class_names]
        else:
            self.class_names = None

    # -- features ---------------------------------------------------------------------------
    def group_of_column(self, column: int) -> int:
        try:
            return self.column_owner[int(column)][0]
        except KeyError:
            raise ValueError(f"the tree routes on column {column}, which no feature group lists") from None

    def node_groups(self, node: dict) -> list[int]:
        """The logical features a node routes on (one, or two for a pair)."""
        if node.get("routing_kind") == "pair":
            return [int(axis["logical_feature"]) for axis in node["pair_axes"]]
        return [self.group_of_column(node["features"][0])]

    def name(self, group: int) -> str:
        return str(self.groups[group]["name"])

    def category(self, column: int) -> str:
        group, position = self.column_owner[int(column)]
        categories = self.groups[group].get("categories")
        return str(categories[position]) if categories is not None else f"x{column}"

    def categories_in_order(self, columns: Iterable[int]) -> list[int]:
        """Category columns sorted as their feature lists them, so that output does not depend on bins."""
        return sorted(columns, key=lambda column: self.column_owner[int(column)][1])

    # -- routes -----------------------------------------------------------------------------
    def routes(self, node: dict) -> list[Route]:
        """One route per child, in partition order: the bins sent there and the regions of feature
        values they make up (one region of one rule on a node of one feature; for a pair, the
        regions of its bins joined where they can be)."""
        routes = [Route(child, []) for child in node["children"]]
        for b, partition in enumerate(node["bin_to_partition"]):
            routes[partition].bins.append(b)
        if node.get("routing_kind") == "pair":
            regions = self.pair_regions(node)
            for route in routes:
                route.regions = merge_regions([regions[b] for b in route.bins if b in regions])
            return routes
        group = self.group_of_column(node["features"][0])
        missing_bin = len(node["bin_to_partition"]) - 1
        for route in routes:
            takes_missing = missing_bin in route.bins
            if node["is_categorical"]:
                columns = frozenset(int(c) for b in route.bins for c in node["bin_categories"][b])
                rule = AxisRule(group, categories=columns, missing=takes_missing)
            else:
                thresholds = node["thresholds"]
                intervals = [(thresholds[b - 1] if b > 0 else -_INF, thresholds[b])
                             for b in route.bins if b < len(thresholds)]
                rule = AxisRule(group, intervals=tuple(_merge(intervals)), missing=takes_missing)
            route.regions = [[rule]]
        return routes

    def pair_regions(self, node: dict) -> dict[int, list[AxisRule]]:
        """For every bin of a pair node, the conjunction of per-axis rules that leads to it."""
        axes = [int(axis["logical_feature"]) for axis in node["pair_axes"]]
        tree = node["pair_inner_tree"]
        regions: dict[int, list[AxisRule]] = {}

        def walk(index: int, rules: list[AxisRule]) -> None:
            inner = tree[index]
            if inner["is_leaf"]:
                regions[inner["bin"]] = rules
                return
            a = inner["axis"]
            rule = rules[a]
            for child, side in (("left", "left"), ("right", "right"), ("missing", "missing")):
                target = inner[child]
                if side == "missing" and target in (inner["left"], inner["right"]):
                    continue  # no missing branch of its own: handled with the side it joins
                keeps_missing = side == "missing" or inner["missing"] == target
                if side == "missing":
                    narrowed = replace(rule, intervals=(), categories=frozenset())
                elif inner["kind"] == "continuous":
                    t = float(inner["threshold"])
                    bound = (-_INF, t) if side == "left" else (t, _INF)
                    narrowed = replace(rule, intervals=_intersect(rule.intervals, bound),
                                       missing=rule.missing and keeps_missing)
                else:
                    column = int(inner["category"])
                    current = rule.categories if rule.categories is not None else frozenset(
                        int(c) for c in self.groups[axes[a]]["columns"])
                    chosen = current & {column} if side == "right" else current - {column}
                    narrowed = replace(rule, categories=frozenset(chosen), missing=rule.missing and keeps_missing)
                walk(target, [narrowed if i == a else r for i, r in enumerate(rules)])

        walk(0, [AxisRule(group=g) for g in axes])
        return regions

    def describe_route(self, node: dict, route: Route, decimals: int, short: bool = False) -> str:
        """The condition of one route in the user's terms, e.g. ``age in (-inf, 30] or (60, +inf)``;
        ``short`` leaves out the feature's name on a node of one feature (``(-inf, 30] or (60, +inf)``)."""
        decimals = self.node_decimals(node, decimals)
        if node.get("routing_kind") == "pair":
            parts = [self.describe_region(region, decimals) for region in route.regions]
            parts = [p for p in parts if p]
            if not parts:
                return "never reached"
            return parts[0] if len(parts) == 1 else " or ".join(f"({p})" for p in parts)
        rule = route.regions[0][0]
        text = self.describe_rule(rule, decimals)
        if text is None:
            return "never reached"
        return _without_name(text, self.name(rule.group)) if short else text

    def node_decimals(self, node: dict, decimals: int) -> int:
        """At least ``decimals``, and as many more as it takes to print the node's cut points apart."""
        if node.get("routing_kind") == "pair":
            cuts = {float(inner["threshold"]) for inner in node["pair_inner_tree"]
                    if not inner["is_leaf"] and inner["kind"] == "continuous"}
        else:
            cuts = {float(t) for t in node["thresholds"] if math.isfinite(t)}
        for extra in range(_MORE_DECIMALS + 1):
            if len({fmt(t, decimals + extra) for t in cuts}) == len(cuts):
                return decimals + extra
        return decimals + _MORE_DECIMALS

    def describe_rule(self, rule: AxisRule, decimals: int, omit_unconstrained: bool = False) -> str | None:
        """``age in (1, 2] or missing``; None when the rule admits nothing, "" when it admits
        everything and ``omit_unconstrained`` is set."""
        if self.groups[rule.group]["kind"] == "categorical":
            return self._describe_categorical(rule.group, rule, omit_unconstrained)
        return self._describe_continuous(rule.group, list(rule.intervals), rule.missing, decimals, omit_unconstrained)

    def describe_region(self, rules: list[AxisRule], decimals: int) -> str:
        parts = []
        for rule in rules:
            text = self.describe_rule(rule, decimals, omit_unconstrained=True)
            if text is None:
                return ""
            if text:
                parts.append(text)
        if len(parts) > 1:
            parts = [f"({p})" if " or " in p else p for p in parts]
        return " and ".join(parts) if parts else "any value"

    def _describe_continuous(self, group, intervals, missing, decimals, omit_unconstrained=False):
        name = self.name(group)
        if not intervals:
            return f"{name} is missing" if missing else None
        if intervals == [(-_INF, _INF)]:
            if missing:
                return "" if omit_unconstrained else f"any {name}"
            return f"{name} is not missing"
        if len(intervals) == 1 and (intervals[0][0] == -_INF or intervals[0][1] == _INF):
            low, high = intervals[0]
            text = f"{name} <= {fmt(high, decimals)}" if low == -_INF else f"{name} > {fmt(low, decimals)}"
        else:
            text = f"{name} in " + " or ".join(_interval(low, high, decimals) for low, high in intervals)
        return text + " or missing" if missing else text

    def _describe_categorical(self, group, rule, omit_unconstrained=False):
        name = self.name(group)
        every = [int(c) for c in self.groups[group]["columns"]]
        chosen = every if rule.categories is None else self.categories_in_order(rule.categories)
        if not chosen:
            return f"{name} is missing" if rule.missing else None
        if len(chosen) == len(every):
            if rule.missing:
                return "" if omit_unconstrained else f"any {name}"
            return f"{name} is not missing"
        others = [c for c in every if c not in set(chosen)]
        if len(others) < len(chosen):  # name the fewer categories: "shop != B" rather than six others
            labels = [self.category(c) for c in others]
            text = f"{name} != {labels[0]}" if len(labels) == 1 else f"{name} not in {{{', '.join(labels)}}}"
        else:
            labels = [self.category(c) for c in chosen]
            text = f"{name} = {labels[0]}" if len(labels) == 1 else f"{name} in {{{', '.join(labels)}}}"
        return text + " or missing" if rule.missing else text

    # -- node summaries -----------------------------------------------------------------------
    def predicted_indices(self, node: dict) -> list[int]:
        """The class index each output predicts at a node: the engine's answer where the export carries it
        (leaf smoothing included), else the largest count (lowest index on ties, the first class when empty)."""
        if "answer_classes" in node:
            return [max(int(best), 0) for best in node["answer_classes"]]
        return [max(range(len(counts)), key=lambda k: (counts[k], -k)) if counts else 0
                for counts in node["class_counts"]]

    def predicted_classes(self, node: dict) -> list[str]:
        """The class label each output predicts at a node (see predicted_indices)."""
        return [names[best] for names, best in zip(self.class_names, self.predicted_indices(node))]

    def class_shares(self, node: dict) -> list[float] | None:
        """The first output's class probabilities at a node, as predict_proba gives them where the export
        carries the engine's answers, else the counts' shares; None for a node without weight."""
        if "answer_proba" in node:
            return list(node["answer_proba"][0])
        counts = node["class_counts"][0] if node["class_counts"] else []
        total = sum(counts)
        return [c / total for c in counts] if total > 0 else None

    def node_value(self, node: dict) -> list[float] | None:
        """Regression: the value per output; for an internal node the weighted mean from its bins
        (None when the criterion keeps no sums, as absolute error does)."""
        if node["value"] is not None:
            value = node["value"]
            return [float(v) for v in value] if isinstance(value, list) else [float(value)]
        return _bin_means(node["bin_counts"], node["bin_weights"])

    def bin_means(self, node: dict) -> list[list[float] | None]:
        """Regression: per bin, the weighted mean target per output (None where unknown)."""
        means: list[list[float] | None] = [None] * len(node["bin_weights"])
        for b, (stats, weight) in enumerate(zip(node["bin_counts"], node["bin_weights"])):
            if weight > 0 and stats and all(len(s) >= 1 for s in stats):
                means[b] = [s[0] / weight for s in stats]
        return means

    def subtree_size(self, node_id: int) -> int:
        stack, size = [node_id], 0
        while stack:
            node = self.nodes[stack.pop()]
            size += 1
            stack.extend(node["children"])
        return size

    def walk(self, node_id: int | None = None, max_depth: int | None = None):
        """Node ids in depth-first order, children in partition order, down to ``max_depth``."""
        stack = [self.root if node_id is None else node_id]
        while stack:
            current = stack.pop()
            yield current
            node = self.nodes[current]
            if max_depth is None or node["depth"] < max_depth:
                stack.extend(reversed(node["children"]))


def _intersect(intervals, bound):
    low, high = bound
    kept = [(max(a, low), min(b, high)) for a, b in intervals]
    return tuple((a, b) for a, b in kept if a < b)


def merge_regions(regions: list[list[AxisRule]]) -> list[list[AxisRule]]:
    """Regions of one route joined wherever they differ on one feature only, so that
    ``(a <= 1 and b = X) or (a > 1 and b = X)`` reads ``b = X``."""
    regions = [list(region) for region in regions]
    merged = True
    while merged:
        merged = False
        for i in range(len(regions)):
            for j in range(i + 1, len(regions)):
                differ = [k for k, (r, q) in enumerate(zip(regions[i], regions[j])) if r != q]
                if len(differ) <= 1:
                    if differ:
                        k = differ[0]
                        regions[i][k] = regions[i][k].union(regions[j][k])
                    del regions[j]
                    merged = True
                    break
            if merged:
                break
    return regions


def _merge(intervals):
    merged: list[tuple[float, float]] = []
    for low, high in intervals:
        if merged and merged[-1][1] >= low:
            merged[-1] = (merged[-1][0], max(merged[-1][1], high))
        else:
            merged.append((low, high))
    return merged


def _without_name(text: str, name: str) -> str:
    """The condition without the feature's name: ``age in (1, 2] or missing`` -> ``(1, 2] or missing``,
    ``shop = A`` -> ``A``, ``age is missing`` -> ``missing``."""
    if not text.startswith(name + " "):
        return "any value"
    rest = text[len(name) + 1:]
    for prefix in ("in ", "= ", "is "):
        if rest.startswith(prefix):
            return rest[len(prefix):]
    return rest


def _interval(low: float, high: float, decimals: int) -> str:
    closing = ")" if high == _INF else "]"
    return f"({fmt(low, decimals)}, {fmt(high, decimals)}{closing}"


def _bin_means(bin_counts, bin_weights):
    total = sum(bin_weights)
    if total <= 0 or not bin_counts or any(len(s) < 1 for stats in bin_counts for s in stats):
        return None
    outputs = len(bin_counts[0])
    return [sum(stats[o][0] for stats in bin_counts) / total for o in range(outputs)]


def fmt(value: float, decimals: int) -> str:
    """A number with at most ``decimals`` decimals and no trailing zeros; tiny magnitudes keep
    ``decimals`` significant digits so that they do not all print as 0."""
    if math.isinf(value):
        return "+inf" if value > 0 else "-inf"
    if math.isnan(value):
        return "nan"
    if value != 0 and abs(value) < 10.0 ** -decimals:
        return f"{value:.{max(decimals, 1)}g}"
    text = f"{value:.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def infer_groups(export: dict) -> list[dict]:
    """Logical features read off an export alone, for trees fitted through the module: each continuous
    column and each categorical group a node routes on, named after its columns."""
    groups: dict[tuple[int, ...], dict] = {}

    def add(kind, columns):
        key = tuple(int(c) for c in columns)
        if key not in groups:
            name = f"x{key[0]}" if kind == "continuous" else f"x{key[0]}..x{key[-1]}"
            group = {"name": name, "kind": kind, "columns": list(key)}
            if kind == "categorical":
                group["categories"] = [f"x{c}" for c in key]
            groups[key] = group

    for node in export["nodes"]:
        if node["is_leaf"]:
            continue
        if node.get("routing_kind") == "pair":
            for axis in node["pair_axes"]:
                add(axis["kind"], axis["columns"])
        else:
            add("categorical" if node["is_categorical"] else "continuous", node["features"])
    return [groups[key] for key in sorted(groups)]


def tree_view(model: Any, *, feature_names: Sequence[str] | None = None,
              class_names: Sequence[Any] | None = None, feature_groups: Sequence[dict] | None = None) -> TreeView:
    """The view of a fitted model: a package estimator, an engine or module object with
    ``tree_export()``, an export dict, or a TreeView (returned with names overridden if asked)."""
    if isinstance(model, TreeView):
        export, groups, classes = model.export, model.groups, model.class_names
    elif _is_estimator(model):
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(model)
        export = _with_answers(model.engine_.tree_export(), model.engine_)
        groups = model.feature_groups_ if feature_groups is None else feature_groups
        classes = _estimator_classes(model, export)
    elif isinstance(model, dict) and "nodes" in model:
        export, groups, classes = model, feature_groups, None
    elif hasattr(model, "tree_export"):
        try:
            export = _with_answers(model.tree_export(), model)
        except RuntimeError as error:
            raise ValueError(f"model: {error}") from None
        groups, classes = feature_groups, None
    else:
        raise TypeError(f"model must be a fitted QuorvexTreeClassifier or QuorvexTreeRegressor, "
                        f"got {type(model).__name__}")
    if groups is None:
        groups = infer_groups(export)
    groups = [dict(group) for group in groups]
    if feature_names is not None:
        feature_names = list(feature_names)
        if len(feature_names) != len(groups):
            raise ValueError(f"feature_names has {len(feature_names)} entries but the model has "
                             f"{len(groups)} features")
        for group, name in zip(groups, feature_names):
            group["name"] = str(name)
    if class_names is not None:
        if "num_classes" not in export:
            raise ValueError("class_names: the model is a regressor")
        class_names = list(class_names)
        nested = class_names and not isinstance(class_names[0], str) and isinstance(class_names[0], (list, tuple))
        classes = [list(c) for c in class_names] if nested else [class_names]
        for k, (names, expected) in enumerate(zip(classes, export["num_classes"])):
            if len(names) != expected:
                raise ValueError(f"class_names has {len(names)} names for output {k}, which has {expected} classes")
    return TreeView(export, groups, classes)


def _with_answers(export: dict, engine: Any) -> dict:
    """The export with what every node answers (class and probabilities per output) where the engine tells
    it: the same numbers predict and predict_proba give, leaf smoothing included."""
    node_answers = getattr(engine, "node_answers", None)
    if node_answers is None or "num_classes" not in export:
        return export
    answers = node_answers()
    classes, proba = answers["classes"].tolist(), [table.tolist() for table in answers["proba"]]
    for i, node in enumerate(export["nodes"]):
        node["answer_classes"] = classes[i]
        node["answer_proba"] = [table[i] for table in proba]
    return export


def _is_estimator(model: Any) -> bool:
    from ._base import BaseQuorvexTree

    return isinstance(model, BaseQuorvexTree) or (hasattr(model, "feature_groups_") and hasattr(model, "engine_"))


def _estimator_classes(model: Any, export: dict):
    classes = getattr(model, "classes_", None)
    if classes is None or "num_classes" not in export:
        return None
    per_output = [list(c) for c in classes] if getattr(model, "n_outputs_", 1) > 1 else [list(classes)]
    # A single-class output is fitted as two classes, the second never seen: it gets a placeholder name.
    return [names + [f"(class {k})" for k in range(len(names), n)]
            for names, n in zip(per_output, export["num_classes"])]
