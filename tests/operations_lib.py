"""ctypes declarations of the runtime's built-in operations, and a small session over one runtime
context and queue, shared by the operation tests and bench/runtime_ops.py.
"""

import ctypes

import numpy as np

import runtime_lib

_H, _U64, _F32, _I32 = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_float, ctypes.c_int32
_CODES = {"B": _H, "u": _U64, "f": _F32, "i": _I32}

# Exported name -> parameter kinds before the trailing queue: B buffer, u uint64, f float, i int32.
OPERATIONS = {
    "vorentil_gpu_axpy_f32": "BBuf",
    "vorentil_gpu_gemm_f32": "BBBuuuff",
    "vorentil_gpu_nrm2_f32": "BBu",
    "vorentil_gpu_dataframe_reduce_sum_f32": "BBBBu",
    "vorentil_gpu_dataframe_reduce_sum_i32_to_i64": "BBBBu",
    "vorentil_gpu_dataframe_reduce_min_i32": "BBBBu",
    "vorentil_gpu_dataframe_reduce_max_i32": "BBBBu",
    "vorentil_gpu_dataframe_fill_null_f32": "BBBBuf",
    "vorentil_gpu_dataframe_fill_null_i32": "BBBBiu",
    "vorentil_gpu_dataframe_fill_constant_f32": "Buf",
    "vorentil_gpu_dataframe_fill_constant_i32": "Biu",
    "vorentil_gpu_dataframe_fill_range_i32": "Biu",
    "vorentil_gpu_dataframe_fill_validity_all_valid_u32": "Bu",
    "vorentil_gpu_dataframe_fill_validity_all_null_u32": "Bu",
    "vorentil_gpu_dataframe_count_valid_u32": "BBu",
    "vorentil_gpu_dataframe_is_valid_u8": "BBu",
    "vorentil_gpu_dataframe_is_null_u8": "BBu",
    "vorentil_gpu_dataframe_gather_f32": "BBBBBuu",
    "vorentil_gpu_dataframe_gather_i32": "BBBBBuu",
    "vorentil_gpu_dataframe_scatter_f32": "BBBBBuu",
    "vorentil_gpu_dataframe_scatter_i32": "BBBBBuu",
    "vorentil_gpu_dataframe_compact_by_mask_f32": "BBBBBBuu",
    "vorentil_gpu_dataframe_compact_by_mask_i32": "BBBBBBuu",
    "vorentil_gpu_dataframe_coalesce_f32": "BBBBBBu",
    "vorentil_gpu_dataframe_copy_if_valid_f32": "BBBBBu",
    "vorentil_gpu_dataframe_inclusive_scan_sum_f32": "BBBBu",
    "vorentil_gpu_dataframe_inclusive_scan_sum_i32_to_i64_skip_nulls": "BBBBu",
    "vorentil_gpu_ml_mse_f32": "BBBu",
    "vorentil_gpu_ml_rmse_f32": "BBBu",
    "vorentil_gpu_ml_mae_f32": "BBBu",
    "vorentil_gpu_ml_mape_f32": "BBBu",
    "vorentil_gpu_ml_r2_score_f32": "BBBBu",
    "vorentil_gpu_ml_explained_variance_score_f32": "BBBBBu",
    "vorentil_gpu_csr_spmv_f32": "BBBBBuuu",
    "vorentil_gpu_graph_out_degree_u32": "BBu",
    "vorentil_gpu_graph_in_degree_u32": "BBu",
}

SUCCESS = 0


def declare(lib):
    """Sets the ctypes signatures of the operations on `lib` (a runtime_lib.load() result)."""
    for name, kinds in OPERATIONS.items():
        function = getattr(lib, name)
        function.restype = _I32
        function.argtypes = [_CODES[kind] for kind in kinds] + [_H]
    return lib


class Session:
    """Buffers on one runtime context, and operation calls on one queue (None: the null queue)."""

    def __init__(self, lib, backend=runtime_lib.OPENCL, use_queue=False):
        self.lib = lib
        self.rt = runtime_lib.Runtime(lib)
        self.context = self.rt.context(backend)
        self.queue = self.rt.queue(self.context) if use_queue else None
        self.buffers = []

    def close(self):
        self.sync()
        for buffer in self.buffers:
            self.lib.vorentil_gpu_destroy_buffer(buffer)
        if self.queue is not None:
            self.lib.vorentil_gpu_destroy_queue(self.queue)
        self.lib.vorentil_gpu_destroy_context(self.context)

    def upload(self, array):
        """A buffer holding a copy of `array` (a 0-byte buffer for an empty one)."""
        array = np.ascontiguousarray(array)
        buffer = self.rt.buffer(self.context, array.nbytes)
        self.buffers.append(buffer)
        status = self.lib.vorentil_gpu_copy_h2d(buffer, array.ctypes.data, array.nbytes, self.queue)
        self.rt.check("vorentil_gpu_copy_h2d", status)
        return buffer

    def download(self, buffer, dtype, count):
        array = np.zeros(count, dtype=dtype)
        status = self.lib.vorentil_gpu_copy_d2h(buffer, array.ctypes.data, array.nbytes, self.queue)
        self.rt.check("vorentil_gpu_copy_d2h", status)
        return array

    def call(self, name, *args):
        return getattr(self.lib, name)(*args, self.queue)

    def run(self, name, *args):
        status = self.call(name, *args)
        if status != SUCCESS:
            raise runtime_lib.RuntimeError_(name, status, self.rt.detail())

    def sync(self):
        if self.queue is not None:
            self.rt.check("vorentil_gpu_queue_sync", self.lib.vorentil_gpu_queue_sync(self.queue))


def words_for(count):
    return (count + 31) // 32


def pack_bits(flags, words=None):
    """Bitmap words of `flags` (row r = bit r % 32 of word r // 32); `words` may add words."""
    flags = np.asarray(flags, dtype=bool)
    total = words_for(flags.size) if words is None else words
    out = np.zeros(total, dtype=np.uint32)
    rows = np.flatnonzero(flags)
    np.bitwise_or.at(out, rows // 32, (np.uint32(1) << (rows % 32).astype(np.uint32)))
    return out


def unpack_bits(words, count):
    rows = np.arange(count)
    return ((words[rows // 32] >> (rows % 32).astype(np.uint32)) & 1).astype(bool)
