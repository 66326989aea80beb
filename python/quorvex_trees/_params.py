"""Declared constraints of the estimators' parameters, checked at fit with messages naming the parameter."""
from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np


class InvalidParameterError(ValueError, TypeError):
    """A constructor parameter has a value or type the estimator does not accept (checked when fitting)."""


class _Constraint:
    description = ""

    def accepts(self, value: Any) -> bool:
        raise NotImplementedError


class Options(_Constraint):
    def __init__(self, *options: str) -> None:
        self.options = options
        self.description = "one of " + ", ".join(repr(o) for o in options)

    def accepts(self, value: Any) -> bool:
        return isinstance(value, str) and value in self.options


class IsNone(_Constraint):
    description = "None"

    def accepts(self, value: Any) -> bool:
        return value is None


class Int(_Constraint):
    """An integer (bool excluded) in [low, high]; high None means unbounded."""

    def __init__(self, low: int, high: int | None = None) -> None:
        self.low, self.high = low, high
        self.description = f"an int >= {low}" if high is None else f"an int in [{low}, {high}]"

    def accepts(self, value: Any) -> bool:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            return False
        return value >= self.low and (self.high is None or value <= self.high)


class Bool(_Constraint):
    description = "a bool"

    def accepts(self, value: Any) -> bool:
        return isinstance(value, (bool, np.bool_))


class Real(_Constraint):
    """A finite real number (ints allowed, bool excluded) between low and high, each bound open or closed."""

    def __init__(self, low: float, high: float = math.inf, *, low_open: bool = False, high_open: bool = False) -> None:
        self.low, self.high, self.low_open, self.high_open = low, high, low_open, high_open
        left, right = "(" if low_open else "[", ")" if high_open or high == math.inf else "]"
        self.description = f"a float in {left}{low}, {high}{right}" if high != math.inf else (
            f"a float {'>' if low_open else '>='} {low}")

    def accepts(self, value: Any) -> bool:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            return False
        x = float(value)
        if not math.isfinite(x):
            return False
        above = x > self.low if self.low_open else x >= self.low
        below = x < self.high if self.high_open else x <= self.high
        return above and below


class Float(Real):
    """Like Real, but an int is refused (used where an int means something else, as in max_features)."""

    def accepts(self, value: Any) -> bool:
        return not isinstance(value, numbers.Integral) and super().accepts(value)


class RandomStateLike(_Constraint):
    description = "None, an int in [0, 2**64 - 1], a numpy.random.RandomState or a numpy.random.Generator"

    def accepts(self, value: Any) -> bool:
        if value is None or isinstance(value, (np.random.RandomState, np.random.Generator)):
            return True
        return Int(0, 2**64 - 1).accepts(value)


class ClassWeight(_Constraint):
    description = "None, 'balanced', a dict {class label: weight} or a list of such dicts (one per output)"

    def accepts(self, value: Any) -> bool:
        if value is None or value == "balanced" or isinstance(value, Mapping):
            return True
        return isinstance(value, list) and all(isinstance(v, Mapping) or v == "balanced" for v in value)


class ColumnSelection(_Constraint):
    description = ("'auto', None, or a list of column names, of column indices, or a boolean mask with one entry per "
                   "column")

    def accepts(self, value: Any) -> bool:
        if value is None or (isinstance(value, str) and value == "auto"):
            return True
        return isinstance(value, (Sequence, np.ndarray)) and not isinstance(value, (str, bytes))


def validate_params(estimator: Any, constraints: Mapping[str, Sequence[_Constraint]]) -> None:
    """Check every parameter of `estimator` against its declared constraints; the first failure raises."""
    for name, allowed in constraints.items():
        value = getattr(estimator, name)
        if not any(constraint.accepts(value) for constraint in allowed):
            expected = " or ".join(constraint.description for constraint in allowed)
            raise InvalidParameterError(
                f"{name} of {type(estimator).__name__} must be {expected}; got {value!r}")
