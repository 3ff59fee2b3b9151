"""DLPack exchange, run on the simulated CUDA backend.

Zero-copy DLPack exchange exists for CUDA and HIP memory only. Without such a GPU, the testing hook
simulate_backend("cuda") serves "cuda" from the host's OpenCL device with host-addressable memory,
so the exchange can be tried anywhere. On OpenCL the route is an explicit copy: from_numpy and
to_numpy.
"""

import numpy as np

import vorentil_gpu as vg
from vorentil_gpu import testing


def zero_copy_round_trip() -> None:
    testing.simulate_backend("cuda")
    try:
        cuda = vg.Device("cuda")
        original = vg.from_numpy(np.zeros(8, dtype=np.int32), device=cuda)
        # Any DLPack consumer can take the tensor; here the package itself is the consumer.
        shared = vg.from_dlpack(original)
        assert shared.__dlpack_device__() == original.__dlpack_device__()
        with vg.Queue(device=cuda) as queue:
            vg.dataframe.fill_range(shared, 8, queue=queue, sync=True)  # written through one tensor ...
        values = original.to_numpy()  # ... read through the other: the memory is shared
        print(f"zero copy on {original.device}: {values}")
        assert np.array_equal(values, np.arange(8, dtype=np.int32))
        shared.close()
        original.close()
    finally:
        testing.reset()


def explicit_copies_on_opencl() -> None:
    tensor = vg.from_numpy(np.arange(4, dtype=np.float32))  # host to device
    try:
        tensor.__dlpack__()
    except RuntimeError as error:
        print(f"{tensor.device}: {error}")
    print(f"{tensor.device}: explicit copy back {tensor.to_numpy()}")  # device to host
    tensor.close()


def main() -> None:
    zero_copy_round_trip()
    explicit_copies_on_opencl()


if __name__ == "__main__":
    main()
