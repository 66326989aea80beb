"""Reading a tree: a routing tree on the breast-cancer data printed as text, drawn whole, and one node
drawn to show how it cuts its feature into bins and sends them to its children.

    python examples/reading_a_tree.py [OUTPUT_DIR]      # images go to examples/images by default
"""
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # write files; no window
import matplotlib.pyplot as plt  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

from quorvex_trees import QuorvexTreeClassifier, export_text, plot_node, plot_tree  # noqa: E402


def main(output_dir):
    output_dir.mkdir(parents=True, exist_ok=True)
    data = load_breast_cancer(as_frame=True)
    X_train, X_test, y_train, y_test = train_test_split(data.data, data.target.map(dict(enumerate(data.target_names))),
                                                        test_size=0.25, random_state=0, stratify=data.target)
    # Up to three children per node, and at most 12 leaves in all.
    model = QuorvexTreeClassifier(max_leaf_nodes=12, num_partitions=3, random_state=0).fit(X_train, y_train)
    print(f"test accuracy {model.score(X_test, y_test):.3f} with {model.get_n_leaves()} leaves\n")
    print(export_text(model, decimals=2))

    ax = plot_tree(model)
    ax.figure.savefig(output_dir / "tree.png", dpi=80)
    plt.close(ax.figure)

    # The root's picture: each bin of its feature, the child it goes to, and the classes in it.
    ax = plot_node(model, 0)
    ax.figure.savefig(output_dir / "root_node.png", dpi=80)
    plt.close(ax.figure)

    # Nodes may also route on a pair of features: their picture is the plane of the two, cut into bins.
    paired = QuorvexTreeClassifier(max_leaf_nodes=12, num_partitions=3, pairwise_candidates=2, random_state=0)
    paired.fit(X_train, y_train)
    nodes = paired.engine_.tree_export()["nodes"]
    pair = next(node["id"] for node in nodes if node.get("routing_kind") == "pair")
    ax = plot_node(paired, pair)
    ax.figure.savefig(output_dir / "pair_node.png", dpi=80)
    plt.close(ax.figure)
    print(f"wrote tree.png, root_node.png and pair_node.png (node {pair}) to {output_dir}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "images")
