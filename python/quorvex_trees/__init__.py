"""Routing trees for Python: scikit-learn estimators over the QuorvexTrees engine."""

__version__ = "0.1.0"

from ._classifier import QuorvexTreeClassifier
from ._regressor import QuorvexTreeRegressor

__all__ = ["QuorvexTreeClassifier", "QuorvexTreeRegressor", "__version__"]
