import os
import subprocess
from pathlib import Path

import pytest

import vesk

REPO = Path(__file__).resolve().parents[2]
GOLDEN = REPO / "tests" / "data" / "golden"

# CTest names the built package; a stale installed copy must not stand in for it.
_expected = os.environ.get("VESK_PYTHON_DIR")
if _expected:
    assert Path(vesk.__file__).resolve().is_relative_to(Path(_expected).resolve()), (
        f"imported {vesk.__file__}, not the package built in {_expected}")


def golden_cases():
    cases = []
    for line in (GOLDEN / "cases.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, count, weight, folder = line.split()
            cases.append((name, int(count), float(weight), folder))
    return cases


@pytest.fixture(scope="session")
def tool():
    """Runs the built vesk tool in a folder; returns its exit status."""
    path = os.environ.get("VESK_TOOL") or str(REPO / "build" / "vesk")
    if not os.access(path, os.X_OK):
        pytest.fail(f"the vesk tool is not built at {path} (set VESK_TOOL)")

    def run(folder, *arguments):
        return subprocess.run([path, *map(str, arguments)], cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode

    return run
