"""Builds larkcodec._larkcodec with CMake (python/CMakeLists.txt), which compiles
the codec from the tree one level up into the extension."""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def library_version() -> str:
    """The version lives once, in the top-level CMake project."""
    text = (HERE.parent / "CMakeLists.txt").read_text()
    return re.search(r"project\(lark\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        out_dir = Path(self.get_ext_fullpath(ext.name)).parent.resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(HERE), "-B", str(build_dir),
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DLARKCODEC_OUTPUT_DIR={out_dir}",
            "-DCMAKE_BUILD_TYPE=Release",
        ]
        if os.environ.get("LARKCODEC_WERROR"):
            configure.append("-DLARKCODEC_WERROR=ON")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs], check=True)


setup(
    version=library_version(),
    ext_modules=[Extension("larkcodec._larkcodec", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
