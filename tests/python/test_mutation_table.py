"""The mutation probe's table keeps up with the code: every edit it lists still applies (its text occurs exactly once
in its file), so the probe runs instead of stopping at a row that names moved code."""
import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_every_edit_of_the_mutation_probe_still_applies():
    spec = importlib.util.spec_from_file_location("mutation_probe", ROOT / "tools" / "mutation_probe.py")
    probe = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("mutation_probe", probe)  # its dataclasses look their module up there
    spec.loader.exec_module(probe)
    def occurrences(mutation):
        path = ROOT / mutation.path
        return path.read_text().count(mutation.old) if path.is_file() else "no file"

    stale = [f"{m.name}: {m.path}: {occurrences(m)}" for m in probe.MUTATIONS if occurrences(m) != 1]
    assert not stale
