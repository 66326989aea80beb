"""Tabular input for the engine: arrays, lists and data frames become one float32 matrix plus the feature groups.

A continuous input column is one engine column; a categorical one becomes one 0/1 column per category seen in
training (a group), and a value that is missing or was never seen sets none of them, which routes it to the node's
missing-value bin. Engine features are the input columns, in input order, so importances map back one to one.
Missing means NaN, None, pd.NA or NaT in any container ("nan", "None", "<NA>" and "NaT" in a text array, which is
how NumPy writes them there); it never becomes a category.
"""
from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any

import numpy as np
from scipy import sparse
from sklearn.utils.validation import check_array, validate_data

CONTINUOUS = "continuous"
CATEGORICAL = "categorical"

# How NumPy spells NaN, None, pd.NA and NaT when it writes them into a text array: missing values, not categories.
_MISSING_TEXT = ("nan", "None", "<NA>", "NaT")
# Array kinds that convert to float32 without a per-value look (bool, integers, floats).
_NUMERIC_KINDS = "biuf"


@dataclass
class FitInput:
    """X encoded for a fit: the engine matrix, the feature groups and the input attributes the fit will set
    (n_features_in_, and feature_names_in_ or None), kept apart so that a failed fit changes nothing."""
    matrix: np.ndarray
    groups: list[dict[str, Any]]
    n_features_in: int
    feature_names_in: np.ndarray | None


def require_pandas(purpose: str) -> Any:
    """Import pandas on first use; say what needs it and how to install it when it is missing."""
    try:
        import pandas
    except ImportError as error:  # pragma: no cover - pandas is installed wherever the tests run
        raise ImportError(
            f"quorvex_trees needs pandas for {purpose}; install it with: pip install 'QuorvexTrees[pandas]'"
        ) from error
    return pandas


def _is_pandas_frame(X: Any) -> bool:
    return type(X).__module__.startswith("pandas") and hasattr(X, "columns") and hasattr(X, "dtypes")


def as_table(X: Any) -> Any:
    """A pandas DataFrame for data-frame-like inputs (pandas, Arrow tables, other data frame libraries), else X."""
    if _is_pandas_frame(X) or isinstance(X, np.ndarray):
        return X
    if hasattr(X, "to_pandas") and (hasattr(X, "column_names") or hasattr(X, "columns")):
        return X.to_pandas()
    if hasattr(X, "__dataframe__"):
        pandas = require_pandas("data frames given through the interchange protocol")
        return pandas.api.interchange.from_dataframe(X)
    return X


def _is_categorical_dtype(dtype: Any) -> bool:
    """Pandas dtypes read as categories under categorical_features='auto': category, object, string and bool."""
    types = require_pandas("data frames").api.types
    return (isinstance(dtype, require_pandas("data frames").CategoricalDtype) or types.is_object_dtype(dtype)
            or types.is_string_dtype(dtype) or types.is_bool_dtype(dtype))


def _resolve_categorical(selection: Any, n_columns: int, names: list[str] | None, dtypes: list[Any] | None
                         ) -> np.ndarray:
    """Boolean mask of the categorical input columns from the categorical_features parameter."""
    mask = np.zeros(n_columns, dtype=bool)
    if selection is None:
        return mask
    if isinstance(selection, str):  # "auto": only data frames carry the dtypes that say so
        if dtypes is not None:
            mask[:] = [_is_categorical_dtype(dtype) for dtype in dtypes]
        return mask
    items = list(selection)
    if not items:
        return mask
    if all(isinstance(item, (bool, np.bool_)) for item in items):
        if len(items) != n_columns:
            raise ValueError(f"categorical_features: a boolean mask needs one entry per column of X ({n_columns}); "
                             f"got {len(items)}")
        return np.asarray(items, dtype=bool)
    for item in items:
        if isinstance(item, str):
            if names is None:
                raise ValueError(f"categorical_features: column name {item!r} given, but X has no column names "
                                 "(pass a DataFrame, or give column indices)")
            if item not in names:
                raise ValueError(f"categorical_features: X has no column named {item!r}")
            mask[names.index(item)] = True
        elif isinstance(item, numbers.Integral) and not isinstance(item, (bool, np.bool_)):
            if not 0 <= item < n_columns:
                raise ValueError(f"categorical_features: column index {item} is out of range for X with "
                                 f"{n_columns} columns")
            mask[int(item)] = True
        else:
            raise ValueError("categorical_features must list column names or column indices, not a mix and "
                             f"nothing else; got {item!r}")
    return mask


def _continuous_block(frame: Any, positions: list[int], names: list[str]) -> np.ndarray:
    """The continuous input columns at `positions` as float32 (missing values as NaN); infinities are refused like
    scikit-learn's trees refuse them."""
    part = frame if len(positions) == frame.shape[1] else frame.iloc[:, positions]
    if any(dtype == object for dtype in part.dtypes):
        part = part.where(part.notna(), np.nan)  # pd.NA and NaT among objects: a frame's na_value misses them
    try:
        with np.errstate(over="ignore"):  # a value beyond float32 becomes inf, refused below by column
            values = part.to_numpy(dtype=np.float32, na_value=np.nan)
    except (TypeError, ValueError):
        for j, position in enumerate(positions):  # find the column to name
            try:
                part.iloc[:, j].to_numpy(dtype=np.float32, na_value=np.nan)
            except (TypeError, ValueError) as error:  # text is a ValueError, another object a TypeError
                raise type(error)(f"X: column {names[position]!r} holds values that are not numbers ({error}); "
                                  "list it in categorical_features to treat it as categories") from error
        raise
    _refuse_infinity(values, [names[position] for position in positions])
    return values


def _refuse_infinity(values: np.ndarray, names: list[str]) -> None:
    """Refuse infinities (or values float32 cannot hold) like scikit-learn's trees, naming the first such column;
    arrays and data frames share the message."""
    infinite = np.flatnonzero(np.isinf(values).any(axis=0))
    if len(infinite):
        raise ValueError(f"X: column {names[infinite[0]]!r} contains infinity or a value too large for float32")


def _widened(column: Any) -> Any:
    """A float16 column as float64 (exact), since pandas builds no index of float16 values."""
    return column.astype(np.float64) if getattr(column, "dtype", None) == np.float16 else column


def _category_codes(column: Any, categories: list[Any]) -> np.ndarray:
    """Position of each value in `categories`; -1 for a missing value or one that is not listed."""
    pandas = require_pandas("categorical columns")
    return np.asarray(pandas.Index(categories).get_indexer(_widened(column)), dtype=np.int64)


def _observed_categories(column: Any) -> list[Any]:
    """Categories of a training column: a category dtype's own order (those present), else sorted when possible."""
    pandas = require_pandas("categorical columns")
    column = _widened(column)
    if isinstance(getattr(column, "dtype", None), pandas.CategoricalDtype):
        codes = np.asarray(column.cat.codes)
        present = np.unique(codes[codes >= 0])
        return column.cat.categories[present].tolist()
    return pandas.Categorical(column).categories.tolist()


def _column_names(n_columns: int, frame: Any | None) -> list[str]:
    if frame is None:
        return [f"x{i}" for i in range(n_columns)]
    return [str(name) for name in frame.columns]


def _plain_array(X: Any) -> Any:
    """Non-frame X as an array in which NaN, None, pd.NA and NaT stay missing: numbers as a numeric array, anything
    else as objects. (NumPy turns a list holding text and NaN into a text array that reads "nan".) Inputs NumPy
    cannot read (sparse matrices, ragged lists) are returned unchanged for scikit-learn's checks to refuse."""
    if sparse.issparse(X):
        return X
    try:
        array = np.asarray(X)
    except (TypeError, ValueError):
        return X
    if array.dtype.kind in "US":
        if not isinstance(X, np.ndarray):
            return np.asarray(X, dtype=object)  # the values as given
        missing = np.isin(array, [m.encode() if array.dtype.kind == "S" else m for m in _MISSING_TEXT])
        array = array.astype(object)
        array[missing] = np.nan
    return array


def _is_numeric(array: Any) -> bool:
    return isinstance(array, np.ndarray) and array.dtype.kind in _NUMERIC_KINDS


def _float_matrix(estimator: Any, array: Any, reset: bool) -> np.ndarray:
    """A numeric array as a C-ordered float32 matrix, checked by scikit-learn (shape, feature count)."""
    with np.errstate(over="ignore"):  # a value beyond float32 becomes inf, refused below by column
        matrix = validate_data(estimator, array, reset=reset, dtype=np.float32, ensure_all_finite=False, order="C")
    _refuse_infinity(matrix, _column_names(matrix.shape[1], None))
    return matrix


def fit_encode(estimator: Any, X: Any, categorical_features: Any) -> FitInput:
    """Check and encode X for a fit; the estimator itself is left untouched (see FitInput)."""
    scratch = type(estimator).__new__(type(estimator))  # receives what scikit-learn's checks set
    X = as_table(X)
    named = _is_pandas_frame(X)
    if named:
        validate_data(scratch, X, reset=True, skip_check_array=True)
        frame = X
    else:
        X = _plain_array(X)
        if _is_numeric(X) and (categorical_features is None or isinstance(categorical_features, str)
                               or len(categorical_features) == 0):
            array = _float_matrix(scratch, X, reset=True)
            groups = [{"name": f"x{i}", "kind": CONTINUOUS, "columns": [i]} for i in range(array.shape[1])]
            return FitInput(array, groups, scratch.n_features_in_, None)
        array = validate_data(scratch, X, reset=True, dtype=None, ensure_all_finite=False)
        frame = require_pandas("categorical columns").DataFrame(array)
    matrix, groups = _encode_frame_for_fit(frame, categorical_features, named=named)
    return FitInput(matrix, groups, scratch.n_features_in_, getattr(scratch, "feature_names_in_", None))


def _encode_frame_for_fit(frame: Any, categorical_features: Any, named: bool
                          ) -> tuple[np.ndarray, list[dict[str, Any]]]:
    n_samples, n_columns = frame.shape
    if n_samples == 0:
        raise ValueError("X has 0 samples; at least 1 is required")
    if n_columns == 0:
        raise ValueError("X has 0 columns; at least 1 is required")
    names = _column_names(n_columns, frame if named else None)
    dtypes = list(frame.dtypes) if named else None
    mask = _resolve_categorical(categorical_features, n_columns, names if named else None, dtypes)
    groups: list[dict[str, Any]] = []
    next_column = 0
    for i in range(n_columns):
        if mask[i]:
            categories = _observed_categories(frame.iloc[:, i])
            groups.append({"name": names[i], "kind": CATEGORICAL,
                           "columns": list(range(next_column, next_column + len(categories))),
                           "categories": categories})
            next_column += len(categories)
        else:
            groups.append({"name": names[i], "kind": CONTINUOUS, "columns": [next_column]})
            next_column += 1
    if next_column == 0:  # only categorical columns, and no value in any of them
        raise ValueError(f"X: categorical column {names[0]!r} holds no category (every value is missing), and no "
                         "other column has values to learn from")
    return _fill(frame, groups), groups


def _fill(frame: Any, groups: list[dict[str, Any]]) -> np.ndarray:
    """The engine matrix of a frame whose columns are the groups' input columns, in order."""
    names = [group["name"] for group in groups]
    continuous = [i for i, group in enumerate(groups) if group["kind"] == CONTINUOUS]
    if len(continuous) == len(groups):
        return np.ascontiguousarray(_continuous_block(frame, continuous, names))
    out = np.zeros((frame.shape[0], sum(len(group["columns"]) for group in groups)), dtype=np.float32)
    if continuous:
        out[:, [groups[i]["columns"][0] for i in continuous]] = _continuous_block(frame, continuous, names)
    for i, group in enumerate(groups):
        if group["kind"] == CATEGORICAL:
            codes = _category_codes(frame.iloc[:, i], group["categories"])
            seen = np.flatnonzero(codes >= 0)
            out[seen, np.asarray(group["columns"], dtype=np.int64)[codes[seen]]] = 1.0
    return out


def encode(estimator: Any, X: Any, groups: list[dict[str, Any]]) -> np.ndarray:
    """Check X against the fitted input (column count and names) and encode it like the training data."""
    X = as_table(X)
    if _is_pandas_frame(X):
        validate_data(estimator, X, reset=False, skip_check_array=True)
        if X.shape[0] == 0:
            raise ValueError("X has 0 samples; at least 1 is required")
        return _fill(X, groups)
    X = _plain_array(X)
    if _is_numeric(X) and all(group["kind"] == CONTINUOUS for group in groups):
        return _float_matrix(estimator, X, reset=False)
    array = validate_data(estimator, X, reset=False, dtype=None, ensure_all_finite=False)
    return _fill(require_pandas("categorical columns").DataFrame(array), groups)


def check_feature_groups(groups: Any, n_features: int) -> None:
    """Refuse feature groups (read from a file) that do not describe n_features input columns laid out in order:
    each group a name, a kind, its engine columns (ints, right after the previous group's) and, for a categorical
    column, its distinct categories, one per engine column."""
    if not isinstance(groups, list) or len(groups) != n_features:
        raise ValueError("feature_groups must hold one group per input column (n_features_in)")
    next_column = 0
    for i, group in enumerate(groups):
        if not isinstance(group, dict) or not isinstance(group.get("name"), str) or group.get("kind") not in (
                CONTINUOUS, CATEGORICAL):
            raise ValueError(f"feature group {i} needs a name and a kind ('{CONTINUOUS}' or '{CATEGORICAL}')")
        categorical = group["kind"] == CATEGORICAL
        unknown = sorted(set(group) - {"name", "kind", "columns", *(["categories"] if categorical else [])})
        if unknown:
            raise ValueError(f"feature group {i} has an unknown entry {unknown[0]!r}")
        width = 1
        if categorical:
            categories = group.get("categories")
            if not isinstance(categories, list) or not all(
                    item is None or isinstance(item, (str, bool, int, float)) for item in categories):
                raise ValueError(f"categorical feature group {i} needs its list of categories (strings, numbers or "
                                 "booleans)")
            if len(set(categories)) != len(categories):
                raise ValueError(f"categorical feature group {i} lists a category twice")
            width = len(categories)
        columns = group.get("columns")
        # type() rather than ==: 1.0 and True compare equal to 1 but are no column index.
        if not isinstance(columns, list) or [type(c) for c in columns] != [int] * len(columns) or columns != list(
                range(next_column, next_column + width)):
            raise ValueError(f"feature group {i} must use engine columns {next_column} to "
                             f"{next_column + width - 1}, one per category, right after the previous group's")
        next_column += width


def check_targets_2d(y: Any, n_samples: int, *, dtype: Any, finite: bool) -> np.ndarray:
    """y as a 2-D (n_samples, n_outputs) array, with messages naming y and the samples."""
    if y is None:
        raise ValueError("requires y to be passed, but the target y is None")
    y = check_array(y, ensure_2d=False, dtype=dtype, ensure_all_finite=finite, input_name="y")
    if y.ndim == 1:
        y = y[:, None]
    elif y.ndim != 2:
        raise ValueError(f"y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim={y.ndim}")
    if y.shape[0] != n_samples:
        raise ValueError(f"y has {y.shape[0]} samples but X has {n_samples}")
    if y.shape[1] == 0:
        raise ValueError("y has 0 outputs; at least 1 is required")
    return y
