"""Custom kernels: compile OpenCL C at run time and launch it on a queue.

kernels.launch takes buffers only (Tensor or Buffer objects, passed as __global pointers). A size
or a scalar is passed in a small tensor of its own. grid counts work-groups, not work-items: the
global size is grid x block in each dimension, so the kernel guards its index when the data does
not fill the last group.
"""

import numpy as np

import vorentil_gpu as vg

SAXPY = """
__kernel void saxpy(__global const float* x, __global float* y,
                    __global const float* alpha, __global const uint* count)
{
    size_t i = get_global_id(0);
    if (i < count[0]) y[i] = alpha[0] * x[i] + y[i];
}
"""

BLOCK = 64


def groups_for(count: int, block: int) -> int:
    """Work-groups of `block` work-items that cover `count` items."""
    return (count + block - 1) // block


def main() -> None:
    count = 1000  # not a multiple of BLOCK: the last group has idle work-items
    x_host = np.linspace(0.0, 1.0, count, dtype=np.float32)
    y_host = np.ones(count, dtype=np.float32)
    with vg.Queue() as queue:
        x = vg.from_numpy(x_host, queue=queue)
        y = vg.from_numpy(y_host, queue=queue)
        alpha = vg.from_numpy(np.array([3.0], dtype=np.float32), queue=queue)
        size = vg.from_numpy(np.array([count], dtype=np.uint32), queue=queue)
        vg.kernels.launch(SAXPY, "saxpy", [x, y, alpha, size], queue=queue,
                          grid=[groups_for(count, BLOCK)], block=[BLOCK], sync=True)
        result = y.to_numpy(queue=queue)
    np.testing.assert_allclose(result, 3.0 * x_host + y_host, rtol=1e-6)
    print(f"saxpy over {count} elements in {groups_for(count, BLOCK)} groups of {BLOCK}: ok")

    # A program that does not compile raises RuntimeFailureError; the compiler's log is on the
    # exception as build_log (and printed as a note with the traceback).
    broken = "__kernel void broken(__global float* v) { v[0] = missing; }"
    with vg.Queue() as queue:
        try:
            vg.kernels.launch(broken, "broken", [y], queue=queue)
        except vg.RuntimeFailureError as error:
            assert error.status == 7 and error.build_log is not None
            first_error = next(line for line in error.build_log.splitlines() if "error" in line)
            print(f"{error}: {first_error.rsplit(': ', 1)[-1]}")
    for tensor in (x, y, alpha, size):
        tensor.close()


if __name__ == "__main__":
    main()
