"""The JSON model file: strict JSON (no NaN or Infinity tokens) with a format version.

Layout (format 1), one object:
  "format": "quorvex_trees.model", "format_version": 1, "library_version": str, "estimator": class name,
  "params": the constructor parameters (a seed object is written as null; class_weight dicts as [label, weight]
            pairs),
  "n_features_in": int, "feature_names_in": list of str or null, "feature_groups": the feature groups,
  "n_outputs": int, "classes": one {"dtype", "values"} per output (classifier only),
  "engine": the engine's own state (settings and tree).
Values inside "engine": a NumPy array is {"__ndarray__": {"dtype", "shape", "data"}} with "data" flat in C order;
a non-finite float is the string "inf", "-inf" or "nan" inside array data and {"__float__": "inf"} elsewhere.

Reading trusts nothing: every array's dtype (plain numbers or bools only), shape and entries, and every label, are
checked before anything is allocated from them, and whatever is wrong is a ValueError naming the file and the entry.
A file is written to a temporary file beside the target and then renamed over it, so a failed or killed save leaves
the previous file as it was.
"""
from __future__ import annotations

import contextlib
import json
import math
import os
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np

from ._atomic import replacing

FORMAT = "quorvex_trees.model"
FORMAT_VERSION = 1
_NON_FINITE = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}
# Integers a file may hold: the engine's seeds are unsigned 64-bit, everything else fits signed 64-bit.
_SMALLEST_INT, _LARGEST_INT = -(2**63), 2**64 - 1
# Arrays hold plain numbers and bools of at most 8 bytes, in at most a few dimensions.
_ARRAY_KINDS = "biuf"
_MAX_DIMENSIONS = 8
# Engine states nest a few levels (a model, its discretizers, a pair's inner tree).
_MAX_NESTING = 32
# Labels may be numbers, bools, text or plain Python objects (written from object arrays).
_LABEL_KINDS = "biufUO"
# Bound of one output's label array: text labels are padded to the dtype's width, which a file names.
_MAX_LABEL_BYTES = 2**24


class FileRefused(ValueError):
    """A model file that cannot be read; the message names the file and the entry (`reason` without the file)."""

    def __init__(self, path: str | os.PathLike[str], reason: str) -> None:
        super().__init__(f"load_model: {os.fspath(path)!r}: {reason}")
        self.path = os.fspath(path)
        self.reason = reason


def _float_token(x: float) -> float | str:
    if math.isfinite(x):
        return x
    return "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")


def encode_state(value: Any) -> Any:
    """Engine state (dicts, lists, scalars, arrays) to JSON-safe values."""
    if isinstance(value, np.ndarray):
        data = value.ravel().tolist()
        if value.dtype.kind == "f":
            data = [_float_token(x) for x in data]
        return {"__ndarray__": {"dtype": value.dtype.str, "shape": list(value.shape), "data": data}}
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, Mapping):
        return {str(key): encode_state(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [encode_state(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return {"__float__": _float_token(value)}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise TypeError(f"save_model: the engine state holds a {type(value).__name__}, which JSON cannot hold")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _dtype(text: Any, where: str, kinds: str) -> np.dtype:
    """A dtype named by a file, refused unless it is a plain scalar dtype of one of `kinds`."""
    if not isinstance(text, str) or len(text) > 16:
        raise ValueError(f"{where}: dtype must be a short dtype string, got {_shown(text)}")
    try:
        dtype = np.dtype(text)
    except (TypeError, ValueError, SyntaxError) as error:
        raise ValueError(f"{where}: {text!r} is not a dtype ({error})") from None
    if dtype.kind not in kinds or dtype.fields is not None or dtype.subdtype is not None:
        raise ValueError(f"{where}: dtype {text!r} is not allowed here")
    return dtype


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _checked_entry(x: Any, kind: str, dtype: np.dtype, where: str, i: int) -> Any:
    if kind == "f":
        if isinstance(x, str) and x in _NON_FINITE:
            return _NON_FINITE[x]
        if (_is_int(x) and abs(x) <= 2**1023) or isinstance(x, float):
            return x
    elif kind == "b":
        if isinstance(x, bool):
            return x
    elif _is_int(x):
        limits = np.iinfo(dtype)
        if limits.min <= x <= limits.max:
            return x
        raise ValueError(f"{where}: entry {i} ({x}) is beyond the range of dtype {dtype.str}")
    raise ValueError(f"{where}: entry {i} is {_shown(x)}, not a value of dtype {dtype.str}")


def _decode_array(spec: Any, where: str) -> np.ndarray:
    if not isinstance(spec, dict) or set(spec) != {"dtype", "shape", "data"}:
        raise ValueError(f"{where}: an array needs exactly 'dtype', 'shape' and 'data'")
    dtype = _dtype(spec["dtype"], where, _ARRAY_KINDS)
    shape, data = spec["shape"], spec["data"]
    if not isinstance(shape, list) or len(shape) > _MAX_DIMENSIONS or not all(
            _is_int(n) and n >= 0 for n in shape):
        raise ValueError(f"{where}: shape must list at most {_MAX_DIMENSIONS} non-negative ints, got {_shown(shape)}")
    if not isinstance(data, list):
        raise ValueError(f"{where}: data must be a list")
    if math.prod(shape) != len(data):
        raise ValueError(f"{where}: shape {shape} does not hold the {len(data)} entries of data")
    values = [_checked_entry(x, dtype.kind, dtype, where, i) for i, x in enumerate(data)]
    return np.asarray(values, dtype=dtype).reshape(shape)


def decode_state(value: Any, where: str = "engine", nesting: int = 0) -> Any:
    """Inverse of encode_state: arrays and non-finite floats come back as they were; `where` names the entry."""
    if nesting > _MAX_NESTING:
        raise ValueError(f"{where}: nested more than {_MAX_NESTING} levels deep")
    if isinstance(value, dict):
        if "__ndarray__" in value and len(value) == 1:
            return _decode_array(value["__ndarray__"], where)
        if "__float__" in value and len(value) == 1:
            token = value["__float__"]
            if not isinstance(token, str) or token not in _NON_FINITE:
                raise ValueError(f"{where}: {_shown(token)} is not 'inf', '-inf' or 'nan'")
            return _NON_FINITE[token]
        return {key: decode_state(item, f"{where}[{key!r}]", nesting + 1) for key, item in value.items()}
    if isinstance(value, list):
        return [decode_state(item, f"{where}[{i}]", nesting + 1) for i, item in enumerate(value)]
    return value


def json_label(value: Any, what: str) -> Any:
    """A class label or category as a JSON value (str, bool, int, finite float or null)."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float) and math.isfinite(value):
        return value
    raise TypeError(f"save_model: {what} {value!r} has type {type(value).__name__}; the model file holds only "
                    "strings, numbers and booleans")


def is_label(value: Any) -> bool:
    """A value json_label writes (NaN and infinities cannot come from a strict JSON file)."""
    return value is None or isinstance(value, (str, bool, int, float))


def encode_labels(labels: np.ndarray, what: str) -> dict[str, Any]:
    return {"dtype": labels.dtype.str, "values": [json_label(v, what) for v in labels.tolist()]}


def _label_fits(value: Any, kind: str) -> bool:
    if kind == "b":
        return isinstance(value, bool)
    if kind in "iu":
        return _is_int(value)
    if kind == "f":
        return _is_int(value) or isinstance(value, float)
    if kind == "U":
        return isinstance(value, str)
    return is_label(value)


def decode_labels(spec: Any, where: str) -> np.ndarray:
    """One output's class labels: distinct values of the dtype the file names, at least one."""
    if not isinstance(spec, dict) or set(spec) != {"dtype", "values"}:
        raise ValueError(f"{where}: needs exactly 'dtype' and 'values'")
    dtype = _dtype(spec["dtype"], where, _LABEL_KINDS)
    values = spec["values"]
    if not isinstance(values, list) or not values:
        raise ValueError(f"{where}: values must be a list of at least one label")
    for i, value in enumerate(values):
        if not _label_fits(value, dtype.kind):
            raise ValueError(f"{where}: label {i} is {_shown(value)}, not a value of dtype {dtype.str}")
    if len(set(values)) != len(values):
        raise ValueError(f"{where}: the labels are not distinct")
    if dtype.kind == "U" and dtype.itemsize // 4 < max(len(value) for value in values):
        raise ValueError(f"{where}: dtype {dtype.str} is narrower than its longest label")
    if dtype.itemsize * len(values) > _MAX_LABEL_BYTES:
        raise ValueError(f"{where}: dtype {dtype.str} is too wide for {len(values)} labels")
    try:
        return np.array(values, dtype=dtype)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(f"{where}: the labels do not fit dtype {dtype.str} ({error})") from None


def check_engine_columns(model: Mapping[str, Any], groups: list[dict[str, Any]]) -> None:
    """The tree reads the input columns the feature groups lay out, each group as one feature of its kind; a tree
    reading other columns would read past the encoded input or the wrong columns."""
    kinds = [0 if group["kind"] == "continuous" else 1 for group in groups]
    counts = [len(group["columns"]) for group in groups]
    columns = [column for group in groups for column in group["columns"]]
    for key, expected in (("feature_kinds", kinds), ("feature_column_counts", counts), ("feature_columns", columns)):
        if np.asarray(model[key]).tolist() != expected:
            raise ValueError(f"engine: model[{key!r}] does not match the feature groups")


def write(path: str | os.PathLike[str], document: Mapping[str, Any]) -> None:
    text = json.dumps(document, allow_nan=False, separators=(",", ":"))
    with replacing(path, "w", encoding="utf-8") as f:
        f.write(text)


@contextlib.contextmanager
def refusing(path: str | os.PathLike[str]) -> Iterator[None]:
    """Whatever a damaged or tampered file makes the reading raise becomes a FileRefused naming the file."""
    try:
        yield
    except FileRefused:
        raise
    except KeyError as error:
        raise FileRefused(path, f"the file lacks the entry {error}") from None
    except RecursionError:
        raise FileRefused(path, "the file is nested too deeply") from None
    except (ValueError, TypeError, IndexError, OverflowError, AttributeError) as error:
        raise FileRefused(path, str(error)) from None


def _reject_constant(token: str) -> None:
    raise ValueError(f"the file is not strict JSON (it contains {token})")


def _bounded_int(text: str) -> int:
    if len(text) > 24:
        raise ValueError(f"the integer {text[:24]}... is beyond 64-bit range")
    value = int(text)
    if not _SMALLEST_INT <= value <= _LARGEST_INT:
        raise ValueError(f"the integer {text} is beyond 64-bit range")
    return value


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"the number {text[:40]} is beyond double precision range")
    return value


def integer(document: Mapping[str, Any], key: str, low: int, high: int) -> int:
    value = document[key]
    if not _is_int(value) or not low <= value <= high:
        raise ValueError(f"{key} must be an int from {low} to {high}, got {_shown(value)}")
    return value


def read(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The document of a model file, its format and version checked; an unreadable file is an OSError."""
    with open(path, "rb") as f:
        raw = f.read()
    with refusing(path):
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ValueError(f"the file is not UTF-8 text (byte {raw[error.start]:#04x} at offset {error.start})"
                             ) from None
        try:
            document = json.loads(text, parse_constant=_reject_constant, parse_int=_bounded_int,
                                  parse_float=_finite_float)
        except json.JSONDecodeError as error:
            raise ValueError(f"the file is not a JSON model file ({error})") from None
        if not isinstance(document, dict) or document.get("format") != FORMAT:
            raise ValueError("the file is not a quorvex_trees model file")
        version = document.get("format_version")
        if not _is_int(version) or version < 1:
            raise ValueError(f"the file has no valid format_version (got {_shown(version)})")
        if version > FORMAT_VERSION:
            raise ValueError(f"the file has format_version {version}, newer than the {FORMAT_VERSION} this version "
                             "of quorvex_trees reads; upgrade quorvex_trees")
    return document
