"""Builds the pelidor Python package with the project's CMake build.

The extension, the PELIDOR block module, the MEX stand-in library and the data folder are
built in <checkout>/build-python (PELIDOR_BUILD_DIR overrides) for the interpreter running
this script, and copied into the package. Nothing is downloaded: pandas, NumPy and Dask
distributed come from Debian (python3-pandas, python3-numpy, python3-distributed).
"""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("PELIDOR_BUILD_DIR", os.path.join(ROOT, "build-python"))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DPELIDOR_BENCH=OFF", "-DPELIDOR_PYTHON=ON",
                     "-DPELIDOR_PYTHON_EXECUTABLE=" + sys.executable]
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")) and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache",
                          "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "python_package", "-j",
                               str(os.cpu_count() or 1)])
        built = os.path.join(build, "python", "pelidor")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        for pattern in ("_pelidor*.so", "PELIDOR.so", "libpelidor_mex.so"):
            for f in glob.glob(os.path.join(built, pattern)):
                shutil.copy2(f, target)
        shutil.copytree(os.path.join(built, "data"), os.path.join(target, "data"),
                        dirs_exist_ok=True)


setup(
    name="pelidor",
    version="0.1.0",
    description="Runtime monitor for simulation traces: exact verdicts from pandas, live "
                "steps and campaigns on Dask distributed",
    packages=["pelidor"],
    package_dir={"": "python"},
    package_data={"pelidor": ["py.typed"]},
    ext_modules=[Extension("pelidor._pelidor", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
