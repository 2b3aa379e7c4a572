"""Builds both extension modules through the project's CMake build.

setuptools only drives CMake here: the sources, flags and targets are the
CMake project's own, and the built modules are copied to where setuptools
packs them.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULES = ("orlumet", "pavisane")


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DCMAKE_BUILD_TYPE=Release", "-DHDD_BUILD_TESTS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1)],
                       check=True)
        for ext in self.extensions:
            built = next((build_dir / "python").glob(f"{ext.name}.*"))
            target = Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            self.copy_file(str(built), str(target))


def project_metadata():
    """The [project] table's plain text fields, for setuptools too old to
    read it itself (Debian 11's)."""
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", (ROOT / "pyproject.toml").read_text(),
                      re.S | re.M).group(1)
    fields = dict(re.findall(r'^(\w[\w-]*) = "([^"]*)"', table, re.M))
    licence = re.search(r'^license = \{text = "([^"]*)"\}', table, re.M).group(1)
    return {"name": fields["name"], "version": fields["version"],
            "description": fields["description"], "license": licence,
            "python_requires": fields["requires-python"]}


kwargs = {}
if int(setuptools.__version__.split(".")[0]) < 61:
    kwargs = project_metadata()

setup(ext_modules=[CMakeExtension(name) for name in MODULES], cmdclass={"build_ext": CMakeBuild},
      **kwargs)
