"""The configure and the install of the module: everything below the install prefix, the package
importable from there, and a missing requirement that stops the configure when it is required."""
import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

BUILD_DIR = os.environ.get("VELMOR_BUILD_DIR")
CMAKE = os.environ.get("VELMOR_CMAKE", "cmake")
pytestmark = pytest.mark.skipif(not BUILD_DIR, reason="VELMOR_BUILD_DIR (the build folder) is not set")

# A quick configure: the programs and the module, without tests, tools or benchmarks.
QUICK = ["-DVELMOR_BUILD_TESTS=OFF", "-DVELMOR_BUILD_BENCH=OFF", "-DVELMOR_BUILD_TOOLS=OFF"]


def configure(build, *options, cwd=None):
    return subprocess.run([CMAKE, "-S", str(SOURCE_DIR), "-B", str(build)] + QUICK + list(options),
                          cwd=cwd, capture_output=True, text=True)


def test_install_stays_below_the_prefix_and_imports_from_there(tmp_path):
    # Installed under DESTDIR: a file meant for a folder outside the prefix
    # (the interpreter's own site-packages) shows up outside it.
    root, prefix = tmp_path / "root", "/opt/velmor-test"
    subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                   env=dict(os.environ, DESTDIR=str(root)), check=True, stdout=subprocess.DEVNULL)
    files = [p for p in root.rglob("*") if not p.is_dir()]
    assert files
    assert [str(p) for p in files if not str(p).startswith(str(root) + prefix + "/")] == []
    site = root / prefix[1:] / os.environ["VELMOR_PYTHON_INSTALL_DIR"]
    # The package from there alone, with its own copy of the networks.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VELMOR_NET")}
    env["PYTHONPATH"] = str(site)
    script = ("import numpy as np, velmor; print(velmor.__file__); print(velmor.net_folder()); "
              "print(velmor.analyse(np.sin(np.arange(8000) * 0.05), 20000).frames)")
    p = subprocess.run([sys.executable, "-c", script], env=env, cwd=str(tmp_path),
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    module, net, frames = p.stdout.split()
    assert module == str(site / "velmor" / "__init__.py")
    assert net == str(site / "velmor" / "net") and frames == "40"


def test_a_relative_python_folder_is_taken_below_the_prefix(tmp_path):
    build = tmp_path / "build"
    p = configure(build, "-DVELMOR_PYTHON_INSTALL_DIR=lib/python3/site-packages", cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    rules = (build / "python" / "cmake_install.cmake").read_text()
    assert "${CMAKE_INSTALL_PREFIX}/lib/python3/site-packages/velmor" in rules
    assert str(tmp_path) + "/lib" not in rules


@pytest.fixture()
def python_without_numpy(tmp_path):
    """An interpreter that cannot import numpy: the system one, with a numpy that fails."""
    hide = tmp_path / "hide" / "numpy"
    hide.mkdir(parents=True)
    (hide / "__init__.py").write_text("raise ImportError('numpy is hidden')\n")
    wrapper = tmp_path / "python3"
    wrapper.write_text('#!/bin/sh\nPYTHONPATH=%s exec %s "$@"\n' % (hide.parent, sys.executable))
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.mark.parametrize("missing, message", [
    ("numpy", r"numpy is not found for .* \(Debian: python3-numpy\)"),
    ("pybind11", r"pybind11 is not found \(Debian: pybind11-dev\)"),
])
def test_a_missing_requirement_stops_a_required_configure(tmp_path, python_without_numpy, missing,
                                                          message):
    hide = (["-DPython3_EXECUTABLE=" + python_without_numpy] if missing == "numpy"
            else ["-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON"])
    p = configure(tmp_path / "required", "-DVELMOR_REQUIRE_PYTHON=ON", *hide)
    assert p.returncode != 0
    # CMake folds long messages over several lines.
    assert re.search(message + "; it is required", " ".join(p.stderr.split())), p.stderr
    p = configure(tmp_path / "optional", *hide)
    assert p.returncode == 0, p.stderr
    assert re.search(r"velmor Python module: skipped \(" + message, p.stdout), p.stdout
