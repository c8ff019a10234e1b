"""The vorni Python module, built by the project's own CMake.

The extension is the CMake target vorni_python; this file only runs CMake
and lets it install the package, with libvorni and libvorni_ceiling beside
the module, into the
directory setuptools makes the wheel from. No build requirement is fetched.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def header_version():
    header = (ROOT / "include" / "vorni" / "vorni.h").read_text()
    return ".".join(re.search(rf"#define VORNI_VERSION_{part} (\d+)", header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        package_dir = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DVORNI_BUILD_PYTHON=ON",
            "-DVORNI_BUILD_TESTS=OFF", "-DVORNI_BUILD_EXAMPLES=OFF", "-DVORNI_BUILD_CLI=OFF", "-DVORNI_BUILD_BENCH=OFF",
            f"-DVORNI_PYTHON_INSTALL_DIR={package_dir.parent}",
            "-DVORNI_PYTHON_BUNDLE_LIBRARY=ON",
        ])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
        # The module and, to go beside it in the package, the output ceiling.
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "vorni_python", "vorni_ceiling",
                               "--parallel", jobs])
        subprocess.check_call(["cmake", "--install", str(build_dir), "--component", "python"])
        if not pathlib.Path(self.get_ext_fullpath(ext.name)).is_file():
            raise RuntimeError(f"CMake did not install {self.get_ext_fullpath(ext.name)}; was pybind11 found?")


setup(
    version=header_version(),
    packages=["vorni"],
    package_dir={"": "python"},
    package_data={"vorni": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("vorni._vorni", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
