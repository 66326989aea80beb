"""QuorvexTrees demo: the estimators' settings, then a routing tree on scikit-learn's bundled
breast-cancer data with its accuracy, its size and its first levels read from tree_export()."""
import math
import re

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

from QuorvexTrees import ClassificationQuorvexTree, RegressionQuorvexTree


def print_defaults(cls):
    signature = cls.__init__.__doc__.partition("\n")[0]
    parameters = re.search(r"\((.*)\)", signature).group(1).split(", ")[1:]  # drop self
    print(f"{cls.__name__}(")
    for parameter in parameters:
        print(f"    {parameter},")
    print(")")


def continuous_ranges(thresholds, bins):
    """Readable value ranges of a set of bins of a continuous node: adjacent bins are merged,
    a bin holds (previous threshold, its threshold], and the last bin takes missing values."""
    ranges = []
    start = previous = None
    for bin_ in sorted(b for b in bins if b < len(thresholds)) + [None]:
        if start is not None and bin_ == previous + 1:
            previous = bin_
            continue
        if start is not None:
            low = "-inf" if start == 0 else f"{thresholds[start - 1]:.4g}"
            high = "+inf" if math.isinf(thresholds[previous]) else f"{thresholds[previous]:.4g}"
            ranges.append(f"({low}, {high}]")
        start = previous = bin_
    if len(thresholds) in bins:
        ranges.append("missing")
    return " or ".join(ranges)


def describe_partitions(node, names):
    """One line per child: which values of the routing feature lead to it."""
    partitions = {}
    for bin_, partition in enumerate(node["bin_to_partition"]):
        partitions.setdefault(partition, []).append(bin_)
    lines = []
    for _, bins in sorted(partitions.items()):
        if node.get("routing_kind") == "pair":
            lines.append("pair bin " + " or ".join(str(b) for b in bins))
        elif node["is_categorical"]:
            lines.append(" or ".join("/".join(names[c] for c in node["bin_categories"][b]) or "no category"
                                     for b in bins))
        else:
            lines.append(continuous_ranges(node["thresholds"], bins))
    return lines


def print_tree(export, names, classes, node_id=None, indent="", max_depth=2):
    node = export["nodes"][export["root_index"] if node_id is None else node_id]
    counts = node["class_counts"][0]
    summary = f"n={node['n_samples']}, impurity={node['impurity']:.3f}"
    if node["is_leaf"] or node["depth"] >= max_depth:
        verdict = classes[int(np.argmax(counts))] if sum(counts) > 0 else "-"
        if node["is_leaf"]:
            print(f"{indent}leaf -> {verdict} ({summary})")
        else:
            print(f"{indent}subtree, mostly {verdict} ({summary})")
        return
    routed_on = ", ".join(names[c] for c in node["features"])
    print(f"{indent}route on [{routed_on}] into {len(node['children'])} children ({summary})")
    for child, condition in zip(node["children"], describe_partitions(node, names)):
        print(f"{indent}  if {condition}:")
        print_tree(export, names, classes, child, indent + "    ", max_depth)


def main():
    print("Estimator settings and defaults")
    print_defaults(ClassificationQuorvexTree)
    print_defaults(RegressionQuorvexTree)

    data = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(
        data.data.astype(np.float32), data.target.astype(np.uint32), test_size=0.25, random_state=0,
        stratify=data.target)
    features = [{"type": "continuous", "indices": [column]} for column in range(X_train.shape[1])]
    # Small inner trees (at most four bins per feature) keep every node's routing readable and general.
    tree = ClassificationQuorvexTree("gini", num_classes=2, num_partitions=3, outer_max_depth=4,
                                     inner_max_leaf_nodes=4, inner_min_leaf_size=5, random_state=0)
    tree.fit(X_train, y_train, None, features)

    accuracy = float(np.mean(tree.predict(X_test) == y_test))
    print(f"\nBreast cancer: {len(y_train)} training and {len(y_test)} test samples, {X_train.shape[1]} features")
    print(f"test accuracy {accuracy:.3f}; tree of {tree.num_nodes} nodes, {tree.num_leaves} leaves")
    top = np.argsort(tree.feature_importance)[::-1][:3]
    print("most important: " + ", ".join(f"{data.feature_names[i]} ({tree.feature_importance[i]:.2f})" for i in top))
    print("\nFirst levels of the tree:")
    print_tree(tree.tree_export(), list(data.feature_names), list(data.target_names))


if __name__ == "__main__":
    main()
