"""Mutation probe: break the source one small edit at a time and report whether the tests notice.

Each row of MUTATIONS names a file, the exact text to replace (it must occur exactly once, so the
table fails loudly when the code moves on) and its replacement. The probe copies the repository's
files (tracked and untracked, ignored ones left out) into a scratch tree, builds there, applies one
edit, rebuilds (only what the edit touches recompiles), runs the tests, restores the file, and
prints a table of caught / survived. The working tree is never written to.

    python tools/mutation_probe.py              # every row, the tests each row lists
    python tools/mutation_probe.py --full       # every row, the whole C++ and Python suites
    python tools/mutation_probe.py --only 3,5   # some rows (numbers or words of the name)
    python tools/mutation_probe.py --list       # print the table without running it
    python tools/mutation_probe.py --adhoc src/x.cpp 'old text' 'new text'   # one edit of your own

A core edit is probed with the C++ unit tests and with the Python tests run against a module built
from the mutated tree; an edit under src/bindings/ only with the Python tests. The scratch tree and
its two build directories are kept between runs (default: a folder under the system's temporary
directory, named after the repository path), so a second run compiles only what changed.
"""
from __future__ import annotations

import argparse
import dataclasses
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON_TESTS = "tests/python"


@dataclasses.dataclass(frozen=True)
class Mutation:
    name: str
    path: str  # relative to the repository root
    old: str  # exact text, must occur once in the file
    new: str
    cpp_filter: str | None = "*"  # gtest filter in the default mode; None: C++ tests not run
    python_tests: tuple[str, ...] = (PYTHON_TESTS,)  # pytest paths in the default mode; (): not run

    @property
    def in_core(self) -> bool:
        """The C++ unit tests cover the core only: not the two binding folders, not the Python package."""
        return self.path.startswith("src/") and not self.path.startswith(("src/bindings/", "src/engine/"))


MUTATIONS = [
    Mutation(
        "argument conversion: max_features 'sqrt' and 'log2' swapped",
        "src/bindings/conversion.cpp",
        '    if (name == "sqrt") return makeFeatureBaggingSqrt();\n'
        '    if (name == "log2") return makeFeatureBaggingLog2();\n',
        '    if (name == "sqrt") return makeFeatureBaggingLog2();\n'
        '    if (name == "log2") return makeFeatureBaggingSqrt();\n',
        cpp_filter=None, python_tests=("tests/python/test_arguments.py", "tests/python/test_classification.py")),
    Mutation(
        "argument conversion: max_features=0 draws one feature instead of all",
        "src/bindings/conversion.cpp",
        "if (count == 0) return allFeatures;",
        "if (count == 0) return makeFeatureBaggingCap(1);",
        cpp_filter=None, python_tests=("tests/python/test_arguments.py", "tests/python/test_classification.py")),
    Mutation(
        "export: a pair node's inner left/right swapped",
        "src/bindings/tree_export.cpp",
        '      entry["left"] = py::int_(inner.left);\n      entry["right"] = py::int_(inner.right);\n',
        '      entry["left"] = py::int_(inner.right);\n      entry["right"] = py::int_(inner.left);\n',
        cpp_filter=None, python_tests=("tests/python/test_export.py",)),
    Mutation(
        "export: \"bin_weights\" reports sample counts",
        "src/bindings/tree_export.cpp",
        'out["bin_weights"] = toList(node.splitBinWeights);',
        'out["bin_weights"] = toList(node.splitBinSampleCounts);',
        cpp_filter=None, python_tests=("tests/python/test_export.py",)),
    Mutation(
        "growth loop: the + epsilon dropped from the minimum-gain test",
        "src/growth/grow_tree.hpp",
        "return config.minGainSplit > element.gain + config.epsilon;",
        "return config.minGainSplit > element.gain;",
        cpp_filter="GrowTree.*", python_tests=("tests/python/test_classification.py",)),
    Mutation(
        "WeightedMAETree rebalance: < becomes <= in the left-right test",
        "src/criteria/weighted_mae_tree.cpp",
        "if (heightOf(node->left->left) < heightOf(node->left->right)) rotateLeft(node->left);",
        "if (heightOf(node->left->left) <= heightOf(node->left->right)) rotateLeft(node->left);",
        cpp_filter="WeightedMAETree.*", python_tests=()),
    Mutation(
        "smart-init k-means: the max(weight, 1) floor dropped",
        "src/branching/kmeans_seeding.cpp",
        "rows.weights[b] = std::max(weight, 1.0);",
        "rows.weights[b] = weight;",
        cpp_filter="BranchSearch.*", python_tests=()),
    Mutation(
        "entropy skips class weights <= 1",
        "src/criteria/statistics.hpp",
        "        if (v > 0.0) {\n          const double p = v / sum;\n          total -= p * std::log2(p);",
        "        if (v > 1.0) {\n          const double p = v / sum;\n          total -= p * std::log2(p);",
        cpp_filter="Statistics.*:ClassificationLearner.*:LeafAggregationBranchAssignment.*",
        python_tests=("tests/python/test_classification.py",)),
    # The package's rules: each edit breaks one rule the README states, and the tests named must notice.
    Mutation(
        "package: fractional leaf sizes count zero-weight samples",
        "python/quorvex_trees/_base.py",
        "n_present = n_samples if weight is None else int(np.count_nonzero(weight))",
        "n_present = n_samples",
        python_tests=("tests/python/test_package_fit.py",)),
    Mutation(
        "package: balanced class weights counted over zero-weight samples too",
        "python/quorvex_trees/_classifier.py",
        "compute_sample_weight(self.class_weight, y, indices=positive)",
        "compute_sample_weight(self.class_weight, y)",
        python_tests=("tests/python/test_package_fit.py",)),
    Mutation(
        "package: n_jobs never reaches the engine",
        "python/quorvex_trees/_base.py",
        "            n_jobs=self.n_jobs,\n",
        "            n_jobs=None,\n",
        python_tests=("tests/python/test_package_fit.py",)),
    Mutation(
        "package: a text array's 'nan' becomes a category",
        "python/quorvex_trees/_input.py",
        '_MISSING_TEXT = ("nan", "None", "<NA>", "NaT")',
        '_MISSING_TEXT = ("None", "<NA>", "NaT")',
        python_tests=("tests/python/test_package_fit.py",)),
    Mutation(
        "package: infinity in X accepted",
        "python/quorvex_trees/_input.py",
        "    if len(infinite):\n        raise ValueError(f\"X: column",
        "    if False:\n        raise ValueError(f\"X: column",
        python_tests=("tests/python/test_package_fit.py",)),
    Mutation(
        "package: save_model writes over the old file in place",
        "python/quorvex_trees/_io.py",
        'with replacing(path, "w", encoding="utf-8") as f:',
        'with open(path, "w", encoding="utf-8") as f:',
        python_tests=("tests/python/test_model_files.py",)),
    Mutation(
        "package: export_text takes any decimals",
        "python/quorvex_trees/_text.py",
        "not 0 <= decimals <= MAX_DECIMALS:",
        "not 0 <= decimals:",
        python_tests=("tests/python/test_reading.py",)),
    Mutation(
        "command line: Ctrl-C exits 1",
        "python/quorvex_trees/_cli.py",
        "EXIT_INTERRUPTED = 130  # Ctrl-C",
        "EXIT_INTERRUPTED = 1  # Ctrl-C",
        python_tests=("tests/python/test_cli.py",)),
    Mutation(
        "pruning: an ancestor keeps its g from before a collapse below it",
        "src/tree/cost_complexity_pruning.cpp",
        "      leaves_[a] -= leavesRemoved;\n      enter(a);",
        "      leaves_[a] -= leavesRemoved;\n      candidates_.insert({key_[a], a});",
        cpp_filter="WeakestLink*:CostComplexity*", python_tests=("tests/python/test_pruning.py",)),
    Mutation(
        "pruning: node weights count samples instead of weights",
        "src/tree/cost_complexity_pruning.cpp",
        "weight.at(children.at(node.binToPartition[b])) += node.splitBinWeights[b];",
        "weight.at(children.at(node.binToPartition[b])) += node.splitBinSampleCounts[b];",
        cpp_filter="WeakestLink*:CostComplexity*", python_tests=("tests/python/test_pruning.py",)),
    Mutation(
        "pruning: a classifier's class counts are not renumbered with the nodes",
        "src/tree/cost_complexity_pruning.cpp",
        "  keepEntries(classCounts_, kept);",
        "  (void)kept;",
        cpp_filter="WeakestLink*:CostComplexity*", python_tests=("tests/python/test_pruning.py",)),
    Mutation(
        "package: ccp_alpha='auto' takes the largest tree among equally good ones",
        "python/quorvex_trees/_pruning.py",
        "return int(np.flatnonzero(mean <= mean.min() * (1 + 1e-12)).max())",
        "return int(np.flatnonzero(mean <= mean.min() * (1 + 1e-12)).min())",
        python_tests=("tests/python/test_pruning.py",)),
]


# ---------------------------------------------------------------- scratch tree


def repository_files(root: Path) -> list[str]:
    """Tracked files plus untracked ones git does not ignore: the working state, uncommitted edits included."""
    out = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         check=True, capture_output=True).stdout
    return sorted({name for name in out.decode().split("\0") if name and (root / name).is_file()})


def sync_tree(root: Path, tree: Path) -> int:
    """Make `tree` hold exactly the repository's files; rewrite only the ones whose content differs
    (with a fresh modification time, so the build notices). Returns how many were written."""
    wanted = repository_files(root)
    written = 0
    for name in wanted:
        source, target = root / name, tree / name
        data = source.read_bytes()
        if target.is_file() and target.read_bytes() == data:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        shutil.copymode(source, target)
        written += 1
    # Stale files would still be globbed by CMake.
    keep = set(wanted)
    for path in sorted(tree.rglob("*"), reverse=True):
        relative = path.relative_to(tree).as_posix()
        if path.is_file() and relative not in keep and "__pycache__" not in relative:
            path.unlink()
        elif path.is_dir() and not any(path.iterdir()):
            path.rmdir()
    return written


def apply_edit(tree: Path, mutation: Mutation) -> str:
    """Apply the edit in the scratch tree; returns the original text for the restore."""
    target = tree / mutation.path
    if not target.is_file():
        raise SystemExit(f"mutation {mutation.name!r}: no file {mutation.path}")
    original = target.read_text()
    count = original.count(mutation.old)
    if count != 1:
        raise SystemExit(f"mutation {mutation.name!r}: the text to replace occurs {count} times in {mutation.path} "
                         "(it must occur exactly once; update the table)")
    target.write_text(original.replace(mutation.old, mutation.new))
    return original


# ---------------------------------------------------------------- builds and test runs


@dataclasses.dataclass
class Outcome:
    status: str  # "caught", "survived", "not run", "build failed", "timeout"
    failed: list[str] = dataclasses.field(default_factory=list)
    detail: str = ""

    def cell(self) -> str:
        if self.status == "caught" and self.failed:
            return f"caught ({len(self.failed)} failed)"
        return self.status


class Workspace:
    def __init__(self, scratch: Path, jobs: int, timeout: float, verbose: bool):
        self.tree = scratch / "tree"
        self.cpp_build = scratch / "build-cpp"
        self.module_build = scratch / "build-module"
        self.module_site = scratch / "site"
        self.jobs = jobs
        self.timeout = timeout
        self.verbose = verbose
        self.configured: set[str] = set()

    def run(self, command: list[str], cwd: Path | None = None, env: dict | None = None) -> subprocess.CompletedProcess:
        if self.verbose:
            print("  $", " ".join(command), flush=True)
        return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=self.timeout)

    def cmake(self, kind: str) -> subprocess.CompletedProcess:
        """Configure once per run, then build; only what changed recompiles."""
        build = self.cpp_build if kind == "cpp" else self.module_build
        if kind not in self.configured:
            options = ["-DCMAKE_BUILD_TYPE=Release"]
            if kind == "cpp":
                options += ["-DQVX_BUILD_MODULE=OFF", "-DQVX_BUILD_TESTS=ON"]
            else:
                pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], check=True,
                                              capture_output=True, text=True).stdout.strip()
                options += ["-DQVX_BUILD_MODULE=ON", "-DQVX_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}",
                            f"-Dpybind11_DIR={pybind11_dir}"]
            done = self.run(["cmake", "-S", str(self.tree), "-B", str(build), "-G", "Ninja", *options])
            if done.returncode != 0:
                return done
            self.configured.add(kind)
        done = self.run(["cmake", "--build", str(build), "-j", str(self.jobs)])
        if done.returncode != 0 or kind == "cpp":
            return done
        # The installed layout of the wheel: extension modules at the top of site-packages, the engine inside the
        # package folder. The package's Python files are read from the scratch tree, so the engine is linked there.
        done = self.run(["cmake", "--install", str(build), "--prefix", str(self.module_site)])
        if done.returncode == 0:
            package = self.tree / "python" / "quorvex_trees"
            for engine in (self.module_site / "quorvex_trees").glob("_engine*"):
                link = package / engine.name
                if link.is_symlink() or link.exists():
                    link.unlink()
                link.symlink_to(engine)
        return done

    def test_environment(self) -> dict:
        env = {key: value for key, value in os.environ.items() if not key.startswith("QVXLEARN_")}
        paths = [str(self.module_site), str(self.tree / "python")]
        env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return env

    def check_module_origin(self):
        """The Python tests must import the scratch build, not a module installed elsewhere."""
        probe = self.run([sys.executable, "-c", "import QuorvexTrees, quorvex_trees._engine as e; "
                          "print(QuorvexTrees.__file__); print(e.__file__)"], cwd=self.tree, env=self.test_environment())
        origins = probe.stdout.split()
        if probe.returncode != 0 or len(origins) != 2 or not all(
                Path(origin).resolve().is_relative_to(self.module_site.resolve()) for origin in origins):
            raise SystemExit(f"the Python tests would not import the scratch modules (got {origins!r}):\n"
                             f"{probe.stderr}")

    def cpp_tests(self, gtest_filter: str) -> Outcome:
        built = self.cmake("cpp")
        if built.returncode != 0:
            return Outcome("build failed", detail=built.stdout[-3000:] + built.stderr[-3000:])
        try:
            done = self.run([str(self.cpp_build / "qvx_tests"), f"--gtest_filter={gtest_filter}", "--gtest_brief=1"],
                            env=self.test_environment())
        except subprocess.TimeoutExpired:
            return Outcome("timeout")
        failed = sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", done.stdout, re.MULTILINE)))
        if done.returncode == 0:
            return Outcome("survived")
        return Outcome("caught", failed or [f"exit status {done.returncode}"], done.stdout[-3000:])

    def python_tests(self, paths: tuple[str, ...]) -> Outcome:
        built = self.cmake("module")
        if built.returncode != 0:
            return Outcome("build failed", detail=built.stdout[-3000:] + built.stderr[-3000:])
        self.check_module_origin()
        try:
            done = self.run([sys.executable, "-m", "pytest", "-q", "-rf", "-p", "no:cacheprovider", *paths],
                            cwd=self.tree, env=self.test_environment())
        except subprocess.TimeoutExpired:
            return Outcome("timeout")
        # Summary lines read "FAILED <node id> - <message>"; parametrised ids may hold blanks.
        failed = sorted(set(re.findall(r"^(?:FAILED|ERROR) (.+?)(?: - .*)?$", done.stdout, re.MULTILINE)))
        if done.returncode == 0:
            return Outcome("survived")
        if done.returncode == 1 or failed:
            return Outcome("caught", failed or [f"exit status {done.returncode}"], done.stdout[-3000:])
        # 2..5: interrupted, internal error, usage error, nothing collected: not a verdict on the mutation.
        return Outcome(f"pytest exit {done.returncode}", detail=done.stdout[-3000:] + done.stderr[-3000:])


def suites_for(mutation: Mutation, full: bool) -> tuple[str | None, tuple[str, ...]]:
    if full:
        return ("*" if mutation.in_core else None), (PYTHON_TESTS,)
    return (mutation.cpp_filter if mutation.in_core else None), mutation.python_tests


def verdict(outcomes: list[Outcome]) -> str:
    ran = [o for o in outcomes if o.status != "not run"]
    if any(o.status in ("caught", "timeout") for o in ran):
        return "CAUGHT"
    if ran and all(o.status == "survived" for o in ran):
        return "SURVIVED"
    return "no verdict"


# ---------------------------------------------------------------- the run


def select(mutations: list[Mutation], only: str | None) -> list[tuple[int, Mutation]]:
    numbered = list(enumerate(mutations, start=1))
    if not only:
        return numbered
    chosen = []
    for token in (t.strip() for t in only.split(",") if t.strip()):
        if token.isdigit():
            chosen += [(i, m) for i, m in numbered if i == int(token)]
        else:
            chosen += [(i, m) for i, m in numbered if token.lower() in m.name.lower()]
    if not chosen:
        raise SystemExit(f"--only {only!r} selects no mutation")
    return sorted(set(chosen), key=lambda item: item[0])


def print_table(rows: list[tuple[int, Mutation, Outcome, Outcome]]) -> None:
    print("\n| # | mutation | file | C++ tests | Python tests | verdict |")
    print("|---|---|---|---|---|---|")
    for number, mutation, cpp, python in rows:
        print(f"| {number} | {mutation.name} | `{mutation.path}` | {cpp.cell()} | {python.cell()} | "
              f"{verdict([cpp, python])} |")
    print()
    for number, mutation, cpp, python in rows:
        for label, outcome in (("C++", cpp), ("Python", python)):
            if outcome.failed:
                shown = ", ".join(outcome.failed[:6]) + (f", … ({len(outcome.failed)} in all)"
                                                         if len(outcome.failed) > 6 else "")
                print(f"{number}. {label} tests that failed: {shown}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="run the whole C++ and Python suites for every row")
    parser.add_argument("--only", help="comma-separated row numbers or words of row names")
    parser.add_argument("--list", action="store_true", help="print the table of edits and exit")
    parser.add_argument("--adhoc", nargs=3, metavar=("FILE", "OLD", "NEW"), help="probe one edit instead of the table")
    parser.add_argument("--scratch", type=Path, help="scratch folder (kept between runs)")
    parser.add_argument("--jobs", type=int, default=2, help="build jobs (default 2)")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds allowed for one build or test run")
    parser.add_argument("--verbose", action="store_true", help="echo every command")
    args = parser.parse_args(argv)

    mutations = MUTATIONS
    if args.adhoc:
        path, old, new = args.adhoc
        mutations = [Mutation(f"ad hoc edit of {path}", path, old.encode().decode("unicode_escape"),
                              new.encode().decode("unicode_escape"))]
        args.full = True
    chosen = select(mutations, args.only)
    if args.list:
        for number, mutation in chosen:
            cpp, python = suites_for(mutation, args.full)
            print(f"{number}. {mutation.name}\n   {mutation.path}: {mutation.old!r}\n   -> {mutation.new!r}\n"
                  f"   C++ filter: {cpp}; Python tests: {' '.join(python) or '-'}")
        return 0

    scratch = args.scratch or Path(tempfile.gettempdir()) / (
        "qvx-mutation-" + hashlib.sha1(str(ROOT).encode()).hexdigest()[:10])
    workspace = Workspace(scratch.resolve(), args.jobs, args.timeout, args.verbose)
    print(f"scratch tree {workspace.tree} (the working tree {ROOT} is only read)", flush=True)
    written = sync_tree(ROOT, workspace.tree)
    print(f"synchronised {written} changed file(s)", flush=True)

    # Every selected suite must pass unmutated, or a failure would say nothing about a mutation.
    cpp_filters = {suites_for(m, args.full)[0] for _, m in chosen} - {None}
    python_paths = sorted({p for _, m in chosen for p in suites_for(m, args.full)[1]})
    start = time.monotonic()
    if cpp_filters:
        baseline = workspace.cpp_tests("*")
        if baseline.status != "survived":
            print(f"baseline C++ tests: {baseline.status}\n{baseline.detail}")
            return 2
    if python_paths:
        baseline = workspace.python_tests(tuple(python_paths))
        if baseline.status != "survived":
            print(f"baseline Python tests: {baseline.status} {baseline.failed}\n{baseline.detail}")
            return 2
    print(f"baseline builds and tests pass ({time.monotonic() - start:.0f} s)", flush=True)

    rows = []
    for number, mutation in chosen:
        cpp_filter, python_paths = suites_for(mutation, args.full)
        started = time.monotonic()
        original = apply_edit(workspace.tree, mutation)
        try:
            cpp = workspace.cpp_tests(cpp_filter) if cpp_filter else Outcome("not run")
            python = workspace.python_tests(python_paths) if python_paths else Outcome("not run")
        finally:
            (workspace.tree / mutation.path).write_text(original)
        for label, outcome in (("C++", cpp), ("Python", python)):
            if outcome.status in ("build failed",) or outcome.status.startswith("pytest exit"):
                print(f"  {label}: {outcome.status}\n{outcome.detail}")
        print(f"{number}. {mutation.name}: C++ {cpp.cell()}, Python {python.cell()} -> {verdict([cpp, python])} "
              f"({time.monotonic() - started:.0f} s)", flush=True)
        rows.append((number, mutation, cpp, python))

    print_table(rows)
    return 0 if all(verdict([cpp, python]) == "CAUGHT" for _, _, cpp, python in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
