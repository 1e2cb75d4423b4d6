"""Builds the quillfen package from the source tree with CMake:

    pip install --no-build-isolation ./python

needs cmake, a C++17 compiler, libdivsufsort, pybind11 and this
interpreter's development files, and no network.  The extension and the
shared library it links (libvlx.so.2) go into the package side by side."""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DVLX_BUILD_TESTS=OFF", "-DVLX_BUILD_BENCH=OFF",
                               "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build, "--target", "quillfen_python", "-j",
                               str(os.cpu_count() or 1)])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        built = os.path.join(build, "python", "quillfen", os.path.basename(target))
        shutil.copyfile(built, target)
        shutil.copymode(built, target)
        # The extension finds libvlx.so.2 beside it ($ORIGIN).
        library = sorted(glob.glob(os.path.join(build, "libvlx.so.*.*")))[-1]
        shutil.copyfile(library, os.path.join(os.path.dirname(target), "libvlx.so.2"))


setup(
    name="quillfen",
    version="2.3.0",
    description="Block-sorting compression into vlx archives, and their search (the quillfen tool's library)",
    packages=["quillfen"],
    ext_modules=[Extension("quillfen._quillfen", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    extras_require={"dask": ["distributed"]},
    zip_safe=False,
)
