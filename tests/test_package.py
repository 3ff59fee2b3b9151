"""The pure-Python package over the extension: its exports and the command-line report."""

import os
import subprocess
import sys

import vorentil_gpu as vg
import vorentil_gpu_ext as ext
from vorentil_gpu import _exceptions, exceptions


def test_package_exports_the_extension_objects():
    for name in ("runtime", "kernels", "linalg", "dataframe", "ml", "sparse", "graph", "Tensor", "Buffer",
                 "get_capabilities"):
        assert getattr(vg, name) is getattr(ext, name)
    for name in _exceptions.__all__:
        assert getattr(vg, name) is getattr(_exceptions, name) is getattr(exceptions, name)
    assert set(vg.__all__) >= {"Device", "Queue", "Event", "empty", "from_numpy", "from_dlpack", "exceptions"}


def test_command_line_report_and_self_check():
    result = subprocess.run([sys.executable, "-m", "vorentil_gpu"], capture_output=True, text=True, timeout=120,
                            env=os.environ.copy())
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    opencl = next(line for line in lines if line.strip().startswith("opencl"))
    assert opencl.split()[1:5] == ["yes", "yes", "yes", "yes"]
    assert ext.get_capabilities()["backends"]["opencl"]["device_name"] in opencl
    assert any(line.split()[:3] == ["round", "trip", "ok"] for line in lines)
