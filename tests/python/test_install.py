"""Both install routes, each into a place of its own, imported from elsewhere."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import vesk

from conftest import GOLDEN, REPO

BUILD = Path(os.environ.get("VESK_BUILD_DIR", REPO / "build"))

# Run by the installed package: the golden board must give the golden labels.
CHECK = f"""
import sys, vesk
assert vesk.__file__.startswith(sys.argv[1]), vesk.__file__
labels = vesk.segment(vesk.read_image({str(GOLDEN / "board_64x48.png")!r}), 20, 10.0)
assert labels.tobytes() == open({str(GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat")!r}, "rb").read()
print(vesk.__version__)
"""


def clean_environment():
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "VESK_PYTHON_DIR", "PYTHONHOME")}
    environment["PYTHONNOUSERSITE"] = "1"
    return environment


def run(command, cwd, environment):
    result = subprocess.run(command, cwd=cwd, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    assert result.returncode == 0, f"{' '.join(map(str, command))} failed:\n{result.stdout[-4000:]}"
    return result.stdout


def test_cmake_install_puts_the_package_under_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), "--component", "python"], tmp_path,
        clean_environment())
    found = sorted(prefix.glob("lib/python3.*/*-packages/vesk"))
    assert len(found) == 1, list(prefix.rglob("*"))
    package = found[0]
    assert {"__init__.py", "py.typed", "_vesk.pyi"} <= {p.name for p in package.iterdir()}
    environment = clean_environment()
    environment["PYTHONPATH"] = str(package.parent)
    printed = run([sys.executable, "-c", CHECK, str(package)], tmp_path, environment)
    assert printed.splitlines()[-1] == vesk.__version__


def test_pip_install_into_a_fresh_virtual_environment(tmp_path):
    # A copy of what the package build reads, so the source tree stays clean.
    source = tmp_path / "source"
    for part in ("CMakeLists.txt", "cmake", "include", "src", "python"):
        origin = REPO / part
        if origin.is_dir():
            shutil.copytree(origin, source / part, ignore=shutil.ignore_patterns("build", "*.egg-info"))
        else:
            source.mkdir(exist_ok=True)
            shutil.copy2(origin, source / part)
    environment = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(environment)], tmp_path, clean_environment())
    python = environment / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", str(source / "python")],
        tmp_path, clean_environment())
    site = run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], tmp_path,
               clean_environment()).strip()
    printed = run([str(python), "-c", CHECK, str(Path(site) / "vesk")], tmp_path, clean_environment())
    assert printed.splitlines()[-1] == vesk.__version__
