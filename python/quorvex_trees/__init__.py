"""Routing trees for Python: scikit-learn estimators over the QuorvexTrees engine."""

__version__ = "0.1.0"

from ._classifier import QuorvexTreeClassifier
from ._regressor import QuorvexTreeRegressor

__all__ = ["QuorvexTreeClassifier", "QuorvexTreeRegressor", "__version__"]

# Reading a fitted tree: text and plots (matplotlib is imported only when a plot is drawn).
from ._plot import plot_node, plot_tree  # noqa: E402
from ._text import export_text  # noqa: E402

__all__ += ["export_text", "plot_tree", "plot_node"]
