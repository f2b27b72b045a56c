"""Builds and installs the vesk package from a source checkout.

    /usr/bin/python3 -m pip install --no-build-isolation ./python

The compiled module is built by the project's own CMake build (the same
flags as every other build of the library, so the same bytes), for the
interpreter that runs this script, with Debian's setuptools and pybind11 and
no network. The codecs module the library loads on first use ships beside
it in the package. The version is the CMake project's.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent


def project_version() -> str:
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Vesk\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DVESK_BUILD_TESTS=OFF",
                        "-DVESK_BUILD_BENCHMARKS=OFF", "-DVESK_BUILD_PYTHON=ON",
                        # The package's copies keep no path into this temporary build.
                        "-DCMAKE_SKIP_BUILD_RPATH=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(6, os.cpu_count() or 1)))
        subprocess.run(["cmake", "--build", str(build), "--target", "_vesk", "vesk_codecs", "-j", jobs],
                       check=True)
        built = sorted((build / "python" / "vesk").glob("_vesk*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build / 'python' / 'vesk'}, found {built}")
        codecs = build / "libvesk_codecs.so"
        if not codecs.is_file():
            raise RuntimeError(f"the build made no codecs module {codecs}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(codecs, target.parent / codecs.name)


setup(
    name="vesk",
    version=project_version(),
    description="Superpixels for NumPy images, with exactly the labels of the vesk tool",
    packages=["vesk"],
    package_data={"vesk": ["py.typed", "_vesk.pyi"]},
    ext_modules=[Extension("vesk._vesk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.7",
    install_requires=["numpy"],
    zip_safe=False,
)
