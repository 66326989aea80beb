"""The quorvex-trees command line: fit a routing tree on a CSV or Parquet file, predict with it, print
it and plot it. Errors are one line on stderr; the exit code says what went wrong (see EXIT_CODES)."""
from __future__ import annotations

import argparse
import ast
import os
import sys
import warnings
from typing import Any, Sequence

from ._cli_progress import progress_reporter
from ._text import MAX_DECIMALS

EXIT_OK = 0
EXIT_FAILED = 1  # the command is well formed but its files are not: missing file, unknown column, bad model
EXIT_USAGE = 2  # the command itself is wrong: unknown command, option or setting, malformed value
EXIT_INTERRUPTED = 130  # Ctrl-C

EXIT_CODES = """\
exit codes:
  0    success
  1    the files are wrong: missing or unreadable file, unknown column, not a model file or a model
       of another format version, a fit that fails on the data or runs out of memory, a file that
       cannot be written (the previous file is then left as it was)
  2    the command is wrong: unknown command, option or setting, malformed value, an option that
       does not apply to the model
  130  interrupted (Ctrl-C)"""

_MAX_CLASSES_OF_NUMBERS = 20  # a numeric target with at most this many integer values is taken for classes
_TABLE_SUFFIXES = (".csv", ".parquet", ".pq")
_DPI_RANGE = (10, 1000)
_MAX_PIXELS = 2**27  # about 0.5 GB of RGBA: a raster image larger than this is a mistaken --dpi, not a picture


class CommandError(Exception):
    """An error reported as one line, with its exit code."""

    def __init__(self, message: str, code: int = EXIT_FAILED):
        super().__init__(message)
        self.code = code


class _Parser(argparse.ArgumentParser):
    """argparse that reports a usage error in one line instead of printing the whole usage."""

    def error(self, message: str):
        raise CommandError(f"{message} (see `{self.prog} --help`)", EXIT_USAGE)


# -- reading and writing tables ---------------------------------------------------------------------
def _is_parquet(path: str) -> bool:
    return path.lower().endswith((".parquet", ".pq"))


def read_table(path: str):
    try:
        import pandas as pd
    except ImportError:
        raise CommandError("reading CSV or Parquet needs pandas (pip install pandas)") from None
    if path != "-" and not os.path.exists(path):
        raise CommandError(f"cannot read {path!r}: no such file")
    if _is_parquet(path):
        _require_parquet(path)
        try:
            return pd.read_parquet(path)
        except Exception as error:  # pyarrow's own errors are not all OSError or ValueError
            raise CommandError(f"cannot read {path!r} as Parquet: {_reason(error)}") from None
    try:
        return pd.read_csv(sys.stdin if path == "-" else path)
    except Exception as error:
        raise CommandError(f"cannot read {path!r} as CSV: {_reason(error)}") from None


def check_table_name(path: str | None) -> None:
    """An output table is named for its format: nothing is added to the name and nothing guessed."""
    if path is not None and not path.lower().endswith(_TABLE_SUFFIXES):
        raise CommandError(f"--output {path!r}: the name must end in .csv, .parquet or .pq", EXIT_USAGE)
    if path is not None and _is_parquet(path):
        _require_parquet(path)


def write_table(frame, path: str | None) -> None:
    """CSV on stdout, or the file `path` replaced whole: a failed write leaves the previous file."""
    from ._atomic import replacing

    if path is None:
        frame.to_csv(sys.stdout, index=False)
        return
    try:
        if _is_parquet(path):
            with replacing(path, "wb") as handle:
                frame.to_parquet(handle, index=False)
        else:
            with replacing(path, "w", encoding="utf-8", newline="") as handle:
                frame.to_csv(handle, index=False)
    except OSError as error:
        raise CommandError(f"cannot write {path!r}: {error.strerror or error}") from None
    except Exception as error:
        raise CommandError(f"cannot write {path!r}: {_reason(error)}") from None


def _require_parquet(path: str) -> None:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise CommandError(f"{path!r}: Parquet files need pyarrow (pip install pyarrow)") from None


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _reason(error: BaseException) -> str:
    """What went wrong, in one line and in words rather than the exception's internals."""
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, RecursionError):
        return "nested too deeply"
    if isinstance(error, UnicodeDecodeError):
        return f"not {error.encoding.upper()} text (byte 0x{error.object[error.start]:02x} at offset {error.start})"
    message = _first_line(error)
    if isinstance(error, (ValueError, TypeError, KeyError, OSError)):
        return message
    return f"{type(error).__name__}: {message}"  # unforeseen: the type tells a bug report what happened


def _columns(frame) -> str:
    names = [str(c) for c in frame.columns]
    shown = ", ".join(names[:12]) + (", ..." if len(names) > 12 else "")
    return f"({len(names)} columns: {shown})"


# -- models -------------------------------------------------------------------------------------------
def _estimators():
    from ._classifier import QuorvexTreeClassifier
    from ._regressor import QuorvexTreeRegressor

    return {"classification": QuorvexTreeClassifier, "regression": QuorvexTreeRegressor}


def load_model(path: str):
    from . import _io

    if not os.path.exists(path):
        raise CommandError(f"cannot read model {path!r}: no such file")
    try:
        document = _io.read(path)
        classes = {cls.__name__: cls for cls in _estimators().values()}
        cls = classes.get(document.get("estimator"))
        if cls is None:
            raise CommandError(f"{path!r} holds an unknown estimator {document.get('estimator')!r}")
        return cls().load_model(path)
    except CommandError:
        raise
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot read model {path!r}: {_reason(error)}") from None
    except Exception as error:  # whatever a damaged file makes the reader raise, it is the file's fault
        reason = getattr(error, "reason", None) if isinstance(error, _io.FileRefused) else None
        message = reason.strip().splitlines()[0] if reason and reason.strip() else _reason(error)
        for prefix in ("load_model: ", f"{path!r}: "):  # the line names the file once, and in its own words
            message = message[len(prefix):] if message.startswith(prefix) else message
        raise CommandError(f"cannot load model {path!r}: {message}") from None


def parse_settings(pairs: Sequence[str], cls) -> dict[str, Any]:
    """``--set name=value`` pairs as constructor arguments; values are Python literals or plain text."""
    valid = sorted(cls().get_params())
    settings = {}
    for pair in pairs:
        name, equals, text = pair.partition("=")
        name = name.strip()
        if not equals or not name:
            raise CommandError(f"--set expects NAME=VALUE, got {pair!r}", EXIT_USAGE)
        if name not in valid:
            raise CommandError(f"unknown setting {name!r} for {cls.__name__} (settings: {', '.join(valid)})",
                               EXIT_USAGE)
        settings[name] = _literal(text.strip())
    from ._params import InvalidParameterError, validate_params

    try:  # a bad value is a mistake of the command line: say so before reading any data
        validate_params(cls(**settings), cls._parameter_constraints)
    except InvalidParameterError as error:
        raise CommandError(f"--set: {error}", EXIT_USAGE) from None
    return settings


def _literal(text: str) -> Any:
    lowered = text.lower()
    if lowered in ("none", "null"):
        return None
    if lowered in ("true", "false"):
        return lowered == "true"
    try:
        return ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return text  # the settings' check then says what is wrong with it


def infer_task(target) -> str:
    """Classes for text, booleans and categories, and for numbers that are few integers; else regression."""
    from pandas.api import types

    if not types.is_numeric_dtype(target) or types.is_bool_dtype(target):
        return "classification"
    values = target.dropna()
    integral = bool((values == values.round()).all())
    return "classification" if integral and values.nunique() <= _MAX_CLASSES_OF_NUMBERS else "regression"


# -- commands -----------------------------------------------------------------------------------------
def command_fit(args) -> int:
    frame = read_table(args.data)
    if args.target not in frame.columns:
        raise CommandError(f"{args.data!r} has no column {args.target!r} {_columns(frame)}")
    target = frame[args.target]
    if target.isna().any():
        raise CommandError(f"target column {args.target!r} has {int(target.isna().sum())} missing values; "
                           "remove or fill those rows")
    task = args.task or infer_task(target)
    cls = _estimators()[task]
    settings = parse_settings(args.set or [], cls)
    X = frame.drop(columns=[args.target])
    if X.shape[1] == 0:
        raise CommandError(f"{args.data!r} has no column besides the target {args.target!r}")
    y = target.to_numpy()
    if args.cv is not None and args.cv > len(X):
        raise CommandError(f"--cv {args.cv}: {args.data!r} has only {len(X)} rows", EXIT_USAGE)
    model = cls(**settings)
    if args.task is None:
        print(f"task: {task} (inferred from column {args.target!r}; --task chooses)", file=sys.stderr)
    try:
        if args.cv is not None:
            from sklearn.model_selection import cross_val_score

            scores = cross_val_score(cls(**settings), X, y, cv=args.cv)
            what = "accuracy" if task == "classification" else "R^2"
            print(f"cross-validated {what} ({args.cv} folds): {scores.mean():.4f} +/- {scores.std():.4f}")
        report, close = progress_reporter(args.progress, settings.get("max_leaf_nodes"))
        if report is not None:
            model._progress = lambda: report  # the estimator hands this callback to the engine's fit
        try:
            model.fit(X, y)
        finally:
            close()
            model.__dict__.pop("_progress", None)
    except Exception as error:  # out of memory included; Ctrl-C is not an Exception and exits 130
        raise CommandError(f"fit failed: {_reason(error)}") from None
    categorical = [g["name"] for g in model.feature_groups_ if g["kind"] == "categorical"]
    print(f"{cls.__name__} fitted on {len(X)} samples and {X.shape[1]} columns"
          f"{' (categorical: ' + ', '.join(categorical) + ')' if categorical else ''}: "
          f"{model.get_n_leaves()} leaves, depth {model.get_depth()}")
    output = args.model or _default_model_path(args.data)
    try:
        model.save_model(output)
    except OSError as error:
        raise CommandError(f"cannot write model {output!r}: {error.strerror or error}") from None
    except Exception as error:
        raise CommandError(f"cannot save the model: {_reason(error)}") from None
    print(f"model saved to {output}")
    return EXIT_OK


def _default_model_path(data: str) -> str:
    if data == "-":
        return "model.json"
    root, _ = os.path.splitext(data)
    return root + ".model.json"


def command_predict(args) -> int:
    if args.data != "-" and not os.path.exists(args.data):  # before the model: both mistakes cost nothing to find
        raise CommandError(f"cannot read {args.data!r}: no such file")
    check_table_name(args.output)
    model = load_model(args.model)
    frame = read_table(args.data)
    import pandas as pd

    names = getattr(model, "feature_names_in_", None)
    if names is not None:
        missing = [str(n) for n in names if n not in frame.columns]
        if missing:
            raise CommandError(f"{args.data!r} lacks the column{'s' if len(missing) > 1 else ''} "
                               f"{', '.join(repr(m) for m in missing)} the model was fitted on {_columns(frame)}")
        X = frame[list(names)]
    else:
        if frame.shape[1] != model.n_features_in_:
            raise CommandError(f"the model was fitted on {model.n_features_in_} unnamed columns; "
                               f"{args.data!r} has {frame.shape[1]}")
        X = frame
    if args.proba and not hasattr(model, "predict_proba"):
        raise CommandError(f"--proba needs a classifier; {args.model!r} holds a {type(model).__name__}", EXIT_USAGE)
    try:
        if args.proba:
            proba = model.predict_proba(X)
            outputs = proba if isinstance(proba, list) else [proba]
            classes = model.classes_ if isinstance(proba, list) else [model.classes_]
            columns = {}
            for k, (p, labels) in enumerate(zip(outputs, classes)):
                prefix = "proba_" if len(outputs) == 1 else f"proba_{k}_"
                for j, label in enumerate(labels):
                    columns[f"{prefix}{label}"] = p[:, j]
            result = pd.DataFrame(columns)
        else:
            predictions = model.predict(X)
            if predictions.ndim == 1:
                result = pd.DataFrame({"prediction": predictions})
            else:
                result = pd.DataFrame({f"prediction_{k}": predictions[:, k] for k in range(predictions.shape[1])})
    except Exception as error:
        raise CommandError(f"predict failed: {_reason(error)}") from None
    write_table(result, args.output)
    return EXIT_OK


def command_show(args) -> int:
    from ._text import export_text

    model = load_model(args.model)
    sys.stdout.write(export_text(model, max_depth=args.max_depth, decimals=args.decimals))
    return EXIT_OK


def command_plot(args) -> int:
    try:
        import matplotlib
    except ImportError:
        raise CommandError("plot needs matplotlib (pip install matplotlib)") from None
    matplotlib.use("Agg")  # files only: never open a window
    import matplotlib.pyplot as plt

    from ._atomic import replacing
    from ._plot import plot_node, plot_tree

    image_format = _image_format(args.output)
    model = load_model(args.model)
    try:
        if args.node is None:
            ax = plot_tree(model, max_depth=args.max_depth, decimals=args.decimals)
        else:
            ax = plot_node(model, args.node, decimals=args.decimals)
    except ValueError as error:
        raise CommandError(_first_line(error), EXIT_USAGE) from None
    try:
        width, height = ax.figure.get_size_inches() * args.dpi
        if image_format in _RASTER_FORMATS and width * height > _MAX_PIXELS:
            raise CommandError(f"--dpi {args.dpi} makes a {width:.0f} x {height:.0f} pixel image, more than "
                               f"{_MAX_PIXELS:,} pixels; lower --dpi", EXIT_USAGE)
        with replacing(args.output, "wb") as handle:
            ax.figure.savefig(handle, format=image_format, dpi=args.dpi, bbox_inches="tight")
    except CommandError:
        raise
    except OSError as error:
        raise CommandError(f"cannot write {args.output!r}: {error.strerror or error}") from None
    except Exception as error:
        raise CommandError(f"cannot write {args.output!r}: {_reason(error)}") from None
    finally:
        plt.close(ax.figure)
    return EXIT_OK


_RASTER_FORMATS = {"png", "jpg", "jpeg", "tif", "tiff", "webp", "raw", "rgba", "avif"}


def _image_format(path: str) -> str:
    """The image format named by the file's extension; a name without a known one is refused, not extended."""
    from matplotlib.backend_bases import FigureCanvasBase

    known = sorted(FigureCanvasBase.get_supported_filetypes())
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in known:
        raise CommandError(f"--output {path!r}: the name must end in an image extension "
                           f"({', '.join('.' + k for k in known)})", EXIT_USAGE)
    return extension


# -- the parser -------------------------------------------------------------------------------------
def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


def _bounded(low: int, high: int):
    """An argparse type for integers from `low` to `high`."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer from {low} to {high}, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected an integer from {low} to {high}, got {text!r}")
        return value

    return parse


def _folds(text: str) -> int:
    value = _non_negative(text)
    if value < 2:
        raise argparse.ArgumentTypeError(f"needs at least 2 folds, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = _Parser(prog="quorvex-trees", formatter_class=argparse.RawDescriptionHelpFormatter,
                     description="Fit, apply, print and plot routing trees on CSV or Parquet files.\nLibrary "
                                 "warnings are hidden unless python -W or PYTHONWARNINGS asks for them.",
                     epilog=EXIT_CODES)
    parser.add_argument("--version", action="version", version=f"quorvex-trees {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    fit = commands.add_parser("fit", help="fit a tree and save it as JSON", epilog=EXIT_CODES,
                              formatter_class=argparse.RawDescriptionHelpFormatter,
                              description="Fit a routing tree on DATA (CSV, or Parquet with pyarrow; '-' reads CSV "
                                          "from stdin). Text, boolean and category columns are categorical.")
    fit.add_argument("data", metavar="DATA")
    fit.add_argument("--target", required=True, metavar="COLUMN", help="the column to predict")
    fit.add_argument("--task", choices=["classification", "regression"],
                     help="default: classification for text, booleans and up to 20 integer values")
    fit.add_argument("--model", metavar="OUT.json", help="where to save the model (default: DATA.model.json)")
    fit.add_argument("--set", action="append", metavar="NAME=VALUE",
                     help="an estimator setting, e.g. --set max_leaf_nodes=16 (repeatable)")
    fit.add_argument("--cv", type=_folds, metavar="K", help="also print the K-fold cross-validated score")
    fit.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="show the growth on stderr (default: when stderr is a terminal)")
    fit.set_defaults(run=command_fit)

    predict = commands.add_parser("predict", help="predict with a saved model", epilog=EXIT_CODES,
                                  formatter_class=argparse.RawDescriptionHelpFormatter,
                                  description="Predict every row of DATA; columns the model does not use are ignored.")
    predict.add_argument("model", metavar="MODEL")
    predict.add_argument("data", metavar="DATA")
    predict.add_argument("--proba", action="store_true", help="class probabilities instead of classes")
    predict.add_argument("--output", metavar="OUT.csv",
                         help="a .csv, .parquet or .pq file (default: CSV on stdout)")
    predict.set_defaults(run=command_predict)

    show = commands.add_parser("show", help="print a saved model as text", epilog=EXIT_CODES,
                               formatter_class=argparse.RawDescriptionHelpFormatter)
    show.add_argument("model", metavar="MODEL")
    show.add_argument("--max-depth", type=_non_negative, metavar="D")
    show.add_argument("--decimals", type=_bounded(0, MAX_DECIMALS), default=3, metavar="N",
                      help=f"decimals of numbers, 0 to {MAX_DECIMALS} (default: 3)")
    show.set_defaults(run=command_show)

    plot = commands.add_parser("plot", help="draw a saved model (needs matplotlib)", epilog=EXIT_CODES,
                               formatter_class=argparse.RawDescriptionHelpFormatter)
    plot.add_argument("model", metavar="MODEL")
    plot.add_argument("--output", required=True, metavar="tree.png",
                      help="image file, written under exactly this name: .png, .svg, .pdf, ...")
    plot.add_argument("--max-depth", type=_non_negative, metavar="D")
    plot.add_argument("--node", type=_non_negative, metavar="ID", help="draw how node ID routes instead of the tree")
    plot.add_argument("--decimals", type=_bounded(0, MAX_DECIMALS), default=2, metavar="N",
                      help=f"decimals of numbers, 0 to {MAX_DECIMALS} (default: 2)")
    plot.add_argument("--dpi", type=_bounded(*_DPI_RANGE), default=100,
                      help=f"dots per inch, {_DPI_RANGE[0]} to {_DPI_RANGE[1]} (default: 100)")
    plot.set_defaults(run=command_plot)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit code."""
    try:
        with warnings.catch_warnings():
            if not sys.warnoptions:  # library warnings only when asked for: python -W or PYTHONWARNINGS
                warnings.simplefilter("ignore")
            args = build_parser().parse_args(argv)
            code = args.run(args)
            sys.stdout.flush()  # a closed pipe shows here, not as a message at exit
            return code
    except CommandError as error:
        return _fail(str(error), error.code)
    except KeyboardInterrupt:
        return _fail("interrupted", EXIT_INTERRUPTED, prefix="quorvex-trees: ")
    except BrokenPipeError:  # e.g. `quorvex-trees show model.json | head`: the reader has all it wants
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except Exception as error:  # a failure no command foresaw is still one line, never a traceback
        return _fail(_reason(error), EXIT_FAILED)


def _fail(message: str, code: int, prefix: str = "quorvex-trees: error: ") -> int:
    try:
        print(prefix + message, file=sys.stderr)
    except (OSError, ValueError):  # stderr closed: the exit code alone has to tell
        pass
    return code
