"""Routing trees for Python: scikit-learn estimators over the QuorvexTrees engine."""

__version__ = "0.1.0"

__all__ = ["__version__"]
