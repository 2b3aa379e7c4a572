"""The built modules: shared objects for the running machine that take every
interpreter symbol from the interpreter loading them and export only their
entry point."""

import platform
import re
import subprocess
import sysconfig

import pytest

from conftest import MODULE_DIR

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}


def readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture(params=["orlumet", "pavisane"])
def module(request):
    path = MODULE_DIR / f"{request.param}{SUFFIX}"
    assert path.is_file(), f"{path} was not built"
    return request.param, str(path)


def test_built_for_this_machine(module):
    _, path = module
    header = readelf("-h", path)
    assert re.search(r"Type:\s+DYN", header)
    machine = re.search(r"Machine:\s+(.*)", header).group(1).strip()
    assert machine == MACHINES.get(platform.machine(), machine)


def test_no_interpreter_library_is_linked(module):
    _, path = module
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", path))
    assert needed, "no dynamic section read"
    assert not [lib for lib in needed if "python" in lib.lower()]


def test_only_the_entry_point_is_exported(module):
    name, path = module
    exported = set()
    for line in readelf("--dyn-syms", "-W", path).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name; defined symbols have an index
        if len(fields) >= 8 and fields[4] in ("GLOBAL", "WEAK", "UNIQUE") and fields[6] != "UND":
            exported.add(fields[7])
    assert exported == {f"PyInit_{name}"}
