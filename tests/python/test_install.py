"""Both install routes, each into a place of its own, imported from elsewhere."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import vesk

from conftest import GOLDEN, REPO

BUILD = Path(os.environ.get("VESK_BUILD_DIR", REPO / "build"))

# Run by the installed package: the golden board must give the golden labels,
# and a BMP (written here, bottom row first), which only the imaging library's
# codecs decode, its pixels, through the codecs module that ships in the package.
CHECK = f"""
import struct, sys, vesk
assert vesk.__file__.startswith(sys.argv[1]), vesk.__file__
labels = vesk.segment(vesk.read_image({str(GOLDEN / "board_64x48.png")!r}), 20, 10.0)
assert labels.tobytes() == open({str(GOLDEN / "board_64x48_K20_w10" / "board_64x48.dat")!r}, "rb").read()
pixels = [[(1, 2, 3), (4, 5, 6)], [(7, 8, 9), (250, 251, 252)]]
data = b"".join(b"".join(bytes((b, g, r)) for r, g, b in row) + bytes(2) for row in reversed(pixels))
header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0,
                                                                                 len(data), 0, 0, 0, 0)
open(sys.argv[2], "wb").write(header + data)
assert vesk.read_image(sys.argv[2]).tolist() == [[list(p) for p in row] for row in pixels]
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
    assert {"__init__.py", "py.typed", "_vesk.pyi", "libvesk_codecs.so"} <= {p.name for p in package.iterdir()}
    environment = clean_environment()
    environment["PYTHONPATH"] = str(package.parent)
    printed = run([sys.executable, "-c", CHECK, str(package), str(tmp_path / "check.bmp")], tmp_path, environment)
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
    printed = run([str(python), "-c", CHECK, str(Path(site) / "vesk"), str(tmp_path / "check.bmp")], tmp_path,
                  clean_environment())
    assert printed.splitlines()[-1] == vesk.__version__
