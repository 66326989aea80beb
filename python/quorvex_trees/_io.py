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
"""
from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping
from typing import Any

import numpy as np

FORMAT = "quorvex_trees.model"
FORMAT_VERSION = 1
_NON_FINITE = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}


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


def decode_state(value: Any) -> Any:
    """Inverse of encode_state: arrays and non-finite floats come back as they were."""
    if isinstance(value, dict):
        if set(value) == {"__ndarray__"}:
            spec = value["__ndarray__"]
            data = spec["data"]
            dtype = np.dtype(spec["dtype"])
            if dtype.kind == "f":
                data = [_NON_FINITE[x] if isinstance(x, str) else x for x in data]
            return np.asarray(data, dtype=dtype).reshape(spec["shape"])
        if set(value) == {"__float__"}:
            return _NON_FINITE[value["__float__"]]
        return {key: decode_state(item) for key, item in value.items()}
    if isinstance(value, list):
        return [decode_state(item) for item in value]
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


def encode_labels(labels: np.ndarray, what: str) -> dict[str, Any]:
    return {"dtype": labels.dtype.str, "values": [json_label(v, what) for v in labels.tolist()]}


def decode_labels(spec: Mapping[str, Any]) -> np.ndarray:
    dtype = np.dtype(spec["dtype"])
    return np.array(spec["values"], dtype=dtype)


def write(path: str | os.PathLike[str], document: Mapping[str, Any]) -> None:
    text = json.dumps(document, allow_nan=False, separators=(",", ":"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def _reject_constant(token: str) -> None:
    raise ValueError(f"load_model: the file is not strict JSON (it contains {token})")


def read(path: str | os.PathLike[str]) -> dict[str, Any]:
    with open(path, encoding="utf-8") as f:
        try:
            document = json.load(f, parse_constant=_reject_constant)
        except json.JSONDecodeError as error:
            raise ValueError(f"load_model: {os.fspath(path)!r} is not a JSON model file ({error})") from error
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise ValueError(f"load_model: {os.fspath(path)!r} is not a quorvex_trees model file")
    version = document.get("format_version")
    if not isinstance(version, int) or isinstance(version, bool):
        raise ValueError("load_model: the file has no valid format_version")
    if version > FORMAT_VERSION:
        raise ValueError(f"load_model: the file has format_version {version}, newer than the {FORMAT_VERSION} this "
                         "version of quorvex_trees reads; upgrade quorvex_trees")
    return document
