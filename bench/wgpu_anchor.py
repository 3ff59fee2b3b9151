"""The wgpu anchor of bench/backends.py: the same axpy, a tiled gemm written in WGSL and a run of tiny
dispatches, through wgpu (installed by bench/setup.sh) on the Vulkan device this process sees.

Every round runs its work and waits for the device once, as a round of ours does. `open_anchor()`
returns None, after printing why, where wgpu cannot be imported or finds no Vulkan adapter.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

WORKGROUP = 256
# Work-groups per grid dimension that every WebGPU device allows.
MAX_GROUPS_PER_DIMENSION = 65535

AXPY_WGSL = """
struct Arguments { count: u32, alpha: f32, width: u32 }
@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read_write> y: array<f32>;
@group(0) @binding(2) var<uniform> args: Arguments;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
    let i = (group.y * args.width + group.x) * 256u + lid;
    if (i < args.count) { y[i] = args.alpha * x[i] + y[i]; }
}
"""

# C[m,n] = A[m,k] * B[k,n], row-major, m, n and k multiples of 64: 16 x 16 invocations, each computing
# a 4 x 4 block of a 64 x 64 tile of C, A and B streaming through workgroup memory 16 columns/rows
# at a time.
GEMM_WGSL = """
struct Sizes { m: u32, n: u32, k: u32 }
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> c: array<f32>;
@group(0) @binding(3) var<uniform> sizes: Sizes;

const TILE: u32 = 64u;
const DEPTH: u32 = 16u;
var<workgroup> a_tile: array<array<f32, 64>, 16>;  // [depth][row]
var<workgroup> b_tile: array<array<f32, 64>, 16>;  // [depth][column]

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
    let row0 = group.y * TILE;
    let col0 = group.x * TILE;
    var acc: array<array<f32, 4>, 4>;
    for (var k0 = 0u; k0 < sizes.k; k0 += DEPTH) {
        for (var e = lid; e < TILE * DEPTH; e += 256u) {
            let r = e / DEPTH;
            let d = e % DEPTH;
            a_tile[d][r] = a[(row0 + r) * sizes.k + k0 + d];
            let kk = e / TILE;
            let col = e % TILE;
            b_tile[kk][col] = b[(k0 + kk) * sizes.n + col0 + col];
        }
        workgroupBarrier();
        for (var d = 0u; d < DEPTH; d++) {
            var av: array<f32, 4>;
            var bv: array<f32, 4>;
            for (var i = 0u; i < 4u; i++) {
                av[i] = a_tile[d][local.y * 4u + i];
                bv[i] = b_tile[d][local.x * 4u + i];
            }
            for (var i = 0u; i < 4u; i++) {
                for (var j = 0u; j < 4u; j++) { acc[i][j] = fma(av[i], bv[j], acc[i][j]); }
            }
        }
        workgroupBarrier();
    }
    for (var i = 0u; i < 4u; i++) {
        for (var j = 0u; j < 4u; j++) {
            c[(row0 + local.y * 4u + i) * sizes.n + col0 + local.x * 4u + j] = acc[i][j];
        }
    }
}
"""


class WgpuAnchor:
    def __init__(self, device) -> None:
        import wgpu

        self.wgpu = wgpu
        self.device = device

    def _storage(self, array: np.ndarray):
        usage = self.wgpu.BufferUsage.STORAGE | self.wgpu.BufferUsage.COPY_SRC
        return self.device.create_buffer_with_data(data=np.ascontiguousarray(array), usage=usage)

    def _uniform(self, data: bytes):
        return self.device.create_buffer_with_data(data=data, usage=self.wgpu.BufferUsage.UNIFORM)

    def _pipeline(self, source: str, buffers: list):
        module = self.device.create_shader_module(code=source)
        pipeline = self.device.create_compute_pipeline(layout="auto", compute={"module": module, "entry_point": "main"})
        entries = [{"binding": i, "resource": {"buffer": buffer, "offset": 0, "size": buffer.size}}
                   for i, buffer in enumerate(buffers)]
        bind_group = self.device.create_bind_group(layout=pipeline.get_bind_group_layout(0), entries=entries)
        return pipeline, bind_group

    def _record(self, pipeline, bind_group, grid: tuple[int, int], dispatches: int = 1):
        encoder = self.device.create_command_encoder()
        compute = encoder.begin_compute_pass()
        compute.set_pipeline(pipeline)
        compute.set_bind_group(0, bind_group)
        for _ in range(dispatches):
            compute.dispatch_workgroups(grid[0], grid[1], 1)
        compute.end()
        return encoder.finish()

    def _wait(self) -> None:
        self.device.queue.on_submitted_work_done_sync()

    def axpy(self, x: np.ndarray, y: np.ndarray, alpha: float):
        """One round: y = alpha * x + y, one element per invocation. Returns (round, read y)."""
        count = len(x)
        groups = (count + WORKGROUP - 1) // WORKGROUP
        rows = (groups + MAX_GROUPS_PER_DIMENSION - 1) // MAX_GROUPS_PER_DIMENSION
        width = (groups + rows - 1) // rows  # the fewest rows, the least surplus
        grid = (width, rows)
        bx, by = self._storage(x), self._storage(y)
        args = self._uniform(np.array([count], np.uint32).tobytes() + np.array([alpha], np.float32).tobytes()
                             + np.array([width, 0], np.uint32).tobytes())
        pipeline, bind_group = self._pipeline(AXPY_WGSL, [bx, by, args])
        kept = (bx, by, args)

        def run() -> None:
            assert kept
            self.device.queue.submit([self._record(pipeline, bind_group, grid)])
            self._wait()

        return run, lambda: np.frombuffer(self.device.queue.read_buffer(by), np.float32)

    def gemm(self, a: np.ndarray, b: np.ndarray):
        """One round: C = A @ B with the tiled WGSL shader. Returns (round, read C)."""
        m, k = a.shape
        n = b.shape[1]
        assert m % 64 == 0 and n % 64 == 0 and k % 16 == 0
        ba, bb = self._storage(a), self._storage(b)
        bc = self._storage(np.zeros((m, n), np.float32))
        sizes = self._uniform(np.array([m, n, k, 0], np.uint32).tobytes())
        pipeline, bind_group = self._pipeline(GEMM_WGSL, [ba, bb, bc, sizes])
        kept = (ba, bb, bc, sizes)

        def run() -> None:
            assert kept
            self.device.queue.submit([self._record(pipeline, bind_group, (n // 64, m // 64))])
            self._wait()

        return run, lambda: np.frombuffer(self.device.queue.read_buffer(bc), np.float32).reshape(m, n)

    def tiny_dispatches(self, elements: int, calls: int) -> tuple[Callable[[], None], Callable[[], None]]:
        """Rounds of `calls` axpy dispatches of `elements` elements: (one submit, one submit each)."""
        host = np.ones(elements, np.float32)
        bx, by = self._storage(host), self._storage(host)
        args = self._uniform(np.array([elements], np.uint32).tobytes() + np.array([1e-3], np.float32).tobytes()
                             + np.array([1, 0], np.uint32).tobytes())
        pipeline, bind_group = self._pipeline(AXPY_WGSL, [bx, by, args])
        kept = (bx, by, args)
        submit = self.device.queue.submit
        record = self._record

        def one_submit() -> None:
            assert kept
            submit([record(pipeline, bind_group, (1, 1), calls)])
            self._wait()

        def submit_each() -> None:
            for _ in range(calls):
                submit([record(pipeline, bind_group, (1, 1))])
            self._wait()

        return one_submit, submit_each


def open_anchor() -> WgpuAnchor | None:
    try:
        import wgpu
    except ImportError:
        print("wgpu is not importable (bash bench/setup.sh installs it): the wgpu figures are skipped")
        return None
    try:
        adapter = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
        if adapter is None or adapter.info.get("backend_type") != "Vulkan":
            print("wgpu finds no Vulkan adapter here: the wgpu figures are skipped")
            return None
        device = adapter.request_device_sync(required_limits={
            "max-storage-buffer-binding-size": adapter.limits["max-storage-buffer-binding-size"],
            "max-buffer-size": adapter.limits["max-buffer-size"],
        })
    except Exception as error:  # any failure of the foreign library only skips its figures
        print(f"wgpu cannot run here ({error}): the wgpu figures are skipped")
        return None
    print(f"wgpu {wgpu.__version__} on {adapter.info['device']} ({adapter.info['backend_type']})")
    return WgpuAnchor(device)
