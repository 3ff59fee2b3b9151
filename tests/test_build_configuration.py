"""Configuring the build: a missing OpenCL header stops it, unless a build without OpenCL is asked for."""

import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
INCLUDE_DIRS = ("/usr/include", "/usr/local/include")
STOP = ("OpenCL headers (CL/cl.h) not found. Install them (Debian: apt-get install opencl-c-headers "
        "ocl-icd-opencl-dev), point CMAKE_PREFIX_PATH at them, or build without the OpenCL backend with "
        "-DVORENTIL_ALLOW_NO_OPENCL=ON.")
WARNING = "OpenCL headers not found: the opencl backend is not compiled (VORENTIL_ALLOW_NO_OPENCL)"


def configure(build_dir, *options):
    # The folders holding CL/cl.h are hidden from the search, as on a machine without the headers.
    hidden = ";".join(folder for folder in INCLUDE_DIRS if (pathlib.Path(folder) / "CL" / "cl.h").exists())
    result = subprocess.run(
        ["cmake", "-S", str(SOURCE), "-B", str(build_dir), f"-DCMAKE_IGNORE_PATH={hidden}",
         f"-DPython_EXECUTABLE={sys.executable}", *options],
        capture_output=True, text=True, timeout=300)
    # CMake wraps its messages; compare them as one line.
    return result.returncode, " ".join(result.stdout.split()), " ".join(result.stderr.split())


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
@pytest.mark.parametrize(
    "options, returncode, expected, absent",
    [
        ((), 1, STOP, WARNING),
        (("-DVORENTIL_ALLOW_NO_OPENCL=ON",), 0, WARNING, STOP),
    ],
    ids=["stops", "allowed"],
)
def test_missing_opencl_headers(tmp_path, options, returncode, expected, absent):
    code, stdout, stderr = configure(tmp_path / "build", *options)
    assert code == returncode, stdout + stderr
    assert expected in stderr
    assert absent not in stderr
