"""Installation: `pip install .` into a fresh virtual environment from a clean
copy of the tree, and `cmake --install` into the interpreter's directory or a
prefix."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import BUILD_DIR, ROOT

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def tracked_files():
    """The files of the tree as a clean clone has them (plus new ones not yet
    committed, so that the test also covers work in progress)."""
    if (ROOT / ".git").exists():
        out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "--cached", "--others",
                              "--exclude-standard", "-z"], capture_output=True, check=True)
        return [p for p in out.stdout.decode().split("\0") if p and (ROOT / p).is_file()]
    skip = {"build", ".git", "__pycache__"}
    return [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
            if p.is_file() and not skip.intersection(p.relative_to(ROOT).parts)]


@pytest.fixture
def clean_copy(tmp_path):
    copy = tmp_path / "src"
    for rel in tracked_files():
        dest = copy / rel
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / rel, dest)
    return copy


@pytest.mark.long("pip builds and installs a clean copy of the tree into a new venv")
def test_pip_install_into_a_venv_and_uninstall(tmp_path, clean_copy):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", str(clean_copy)], check=True, cwd=tmp_path)

    elsewhere = tmp_path / "host"
    elsewhere.mkdir()
    script = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(clean_copy / "examples")!r})
        import fleet, orlumet, pavisane
        assert os.path.dirname(orlumet.__file__) != {str(clean_copy)!r}
        log = os.path.abspath("run.log")
        fleet.write_smart_csv("train.csv", fleet.smart_history(40, 25, failing_share=0.3, seed=3))
        fleet.write_smart_csv("new.csv", fleet.smart_history(10, 25, failing_share=0.5, seed=4))
        orlumet.fault_train("train.csv", "model.pkl", {{"log_file": log}})
        alerts = orlumet.fault_predict("new.csv", "model.pkl")
        assert isinstance(alerts, list)
        fleet.write_service_times("lat.csv", fleet.service_times(30, 150, slow=(4,), seed=2))
        pavisane.slow_detect("lat.csv", "result.txt")
        print(open("result.txt").read().splitlines()[0])
        print(orlumet.__file__)
    """)
    run = subprocess.run([python, "-c", script], cwd=elsewhere, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("result: ")
    assert str(venv) in run.stdout

    subprocess.run([python, "-m", "pip", "uninstall", "-y", "--quiet", "calderwyn-hdd"], check=True)
    assert not list(venv.rglob(f"orlumet{SUFFIX}")) and not list(venv.rglob(f"pavisane{SUFFIX}"))
    # Whatever the system itself may hold, the environment no longer has one.
    gone = subprocess.run([python, "-c", "import orlumet; print(orlumet.__file__)"],
                          cwd=elsewhere, capture_output=True, text=True)
    assert gone.returncode != 0 or str(venv) not in gone.stdout


def installed_dirs(top):
    return {p.parent for p in top.rglob(f"*{SUFFIX}")}


def test_cmake_install_into_a_prefix(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path)],
                   check=True, capture_output=True)
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    site = tmp_path / "lib" / version / "site-packages"
    assert installed_dirs(tmp_path) == {site}
    assert sorted(p.name for p in site.iterdir()) == [f"orlumet{SUFFIX}", f"pavisane{SUFFIX}"]


def test_cmake_install_into_the_interpreters_library_directory(tmp_path):
    # Under DESTDIR, so that the test leaves the system alone.
    subprocess.run(["cmake", "--install", str(BUILD_DIR)], check=True, capture_output=True,
                   env=dict(os.environ, DESTDIR=str(tmp_path)))
    (site,) = installed_dirs(tmp_path)
    assert "/" + str(site.relative_to(tmp_path)) in sys.path
    assert sorted(p.name for p in site.iterdir()) == [f"orlumet{SUFFIX}", f"pavisane{SUFFIX}"]
