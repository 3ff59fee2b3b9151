"""The OpenCL driver itself, through ctypes on the loader: program binaries the driver writes, for
tests that hand them back to the runtime."""

import ctypes

CL_DEVICE_TYPE_ALL = 0xFFFFFFFF
CL_PROGRAM_BINARY_SIZES = 0x1165
CL_PROGRAM_BINARIES = 0x1166
CL_SUCCESS = 0


def _check(call, status):
    if status != CL_SUCCESS:
        raise RuntimeError(f"{call} failed with OpenCL error {status}")


def first_device(cl):
    """The runtime's OpenCL ordinal 0: the first device over all platforms in loader order."""
    count = ctypes.c_uint32()
    _check("clGetPlatformIDs", cl.clGetPlatformIDs(0, None, ctypes.byref(count)))
    platforms = (ctypes.c_void_p * count.value)()
    _check("clGetPlatformIDs", cl.clGetPlatformIDs(count.value, platforms, None))
    for platform in platforms:
        device = ctypes.c_void_p()
        if cl.clGetDeviceIDs(ctypes.c_void_p(platform), CL_DEVICE_TYPE_ALL, 1, ctypes.byref(device), None) == 0:
            return device
    raise RuntimeError("no OpenCL device")


def _loader():
    cl = ctypes.CDLL("libOpenCL.so.1")
    pointer, u32 = ctypes.c_void_p, ctypes.c_uint32
    signatures = {
        "clGetPlatformIDs": (ctypes.c_int32, [u32, pointer, pointer]),
        "clGetDeviceIDs": (ctypes.c_int32, [pointer, ctypes.c_uint64, u32, pointer, pointer]),
        "clCreateContext": (pointer, [pointer, u32, pointer, pointer, pointer, pointer]),
        "clCreateProgramWithSource": (pointer, [pointer, u32, pointer, pointer, pointer]),
        "clBuildProgram": (ctypes.c_int32, [pointer, u32, pointer, ctypes.c_char_p, pointer, pointer]),
        "clGetProgramInfo": (ctypes.c_int32, [pointer, u32, ctypes.c_size_t, pointer, pointer]),
        "clReleaseProgram": (ctypes.c_int32, [pointer]),
        "clReleaseContext": (ctypes.c_int32, [pointer]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(cl, name)
        function.restype, function.argtypes = result, arguments
    return cl


def program_binary(source):
    """The binary the driver writes for OpenCL C `source`, built for the runtime's first device."""
    cl = _loader()
    device = first_device(cl)
    error = ctypes.c_int32()
    context = ctypes.c_void_p(cl.clCreateContext(None, 1, ctypes.byref(device), None, None, ctypes.byref(error)))
    _check("clCreateContext", error.value)
    try:
        text = ctypes.c_char_p(source.encode())
        program = ctypes.c_void_p(cl.clCreateProgramWithSource(context, 1, ctypes.byref(text), None,
                                                               ctypes.byref(error)))
        _check("clCreateProgramWithSource", error.value)
        try:
            _check("clBuildProgram", cl.clBuildProgram(program, 1, ctypes.byref(device), b"", None, None))
            size = ctypes.c_size_t()
            _check("clGetProgramInfo", cl.clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, ctypes.sizeof(size),
                                                           ctypes.byref(size), None))
            binary = (ctypes.c_ubyte * size.value)()
            pointer = ctypes.cast(binary, ctypes.c_void_p)
            _check("clGetProgramInfo", cl.clGetProgramInfo(program, CL_PROGRAM_BINARIES, ctypes.sizeof(pointer),
                                                           ctypes.byref(pointer), None))
            return bytes(binary)
        finally:
            cl.clReleaseProgram(program)
    finally:
        cl.clReleaseContext(context)
