"""Queues and events: ordering work, the null queue, retained memory and batching.

- Work enqueued with a queue runs asynchronously and in order on that queue.
- Without a queue (the null queue) an operation is ordered after all earlier work on every queue and
  is complete when the call returns. sync=True therefore means nothing without a queue, and asking
  for it is an error.
- A queue keeps every tensor its work touches alive until the queue is synchronised: a loop that
  keeps enqueuing and never synchronises holds on to all of that memory.
- An event recorded on one queue lets another queue (or the host) wait for that point.
"""

import time

import numpy as np

import vorentil_gpu as vg
from vorentil_gpu import testing

COUNT = 4096


def null_queue() -> None:
    x = vg.from_numpy(np.full(COUNT, 2.0, dtype=np.float32))
    y = vg.from_numpy(np.ones(COUNT, dtype=np.float32))
    vg.linalg.axpy(x, y, 0.5)  # no queue: complete on return
    assert np.all(y.to_numpy() == 2.0)
    try:
        vg.linalg.axpy(x, y, 0.5, sync=True)
    except vg.InvalidArgumentError as error:
        print(f"null queue: {error}")


def events_between_queues() -> None:
    data = vg.empty(COUNT, "float32")
    valid = vg.empty(COUNT // 32, "uint32")
    total = vg.empty([], "float32")
    total_valid = vg.empty(1, "uint32")
    with vg.Queue() as producer, vg.Queue() as consumer:
        vg.dataframe.fill_constant(data, 1.5, COUNT, queue=producer)
        vg.dataframe.fill_validity_all_valid(valid, COUNT, queue=producer)
        ready = vg.Event().record(producer)  # marks the point after both fills
        ready.wait(consumer)  # the consumer's later work waits for that point
        vg.dataframe.reduce_sum(data, valid, total, total_valid, COUNT, queue=consumer, sync=True)
        result = float(total.to_numpy())
    print(f"events: the consumer summed {result} after the producer's fills")
    assert result == 1.5 * COUNT


def retained_memory() -> None:
    with vg.Queue() as queue:
        before = testing.live_objects("buffers")
        for _ in range(50):
            temporary = vg.from_numpy(np.ones(COUNT, dtype=np.float32), queue=queue)
            vg.linalg.axpy(temporary, temporary, 2.0, queue=queue)
            del temporary  # the queue still holds the device memory
        held = testing.live_objects("buffers") - before
        queue.sync()  # releases what the queue retained
        released = testing.live_objects("buffers") - before
    print(f"retained memory: {held} buffers held by the queue before sync, {released} after")
    assert held == 50 and released == 0


def batching() -> None:
    x = vg.from_numpy(np.ones(256, dtype=np.float32))
    y = vg.from_numpy(np.zeros(256, dtype=np.float32))
    repeats = 200
    with vg.Queue() as queue:
        start = time.perf_counter()
        for _ in range(repeats):
            vg.linalg.axpy(x, y, 1.0, queue=queue, sync=True)  # one round trip per call
        one_by_one = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(repeats):
            vg.linalg.axpy(x, y, 1.0, queue=queue)  # enqueue only
        queue.sync()  # one wait for the whole batch
        batched = time.perf_counter() - start
    assert np.all(y.to_numpy() == 2 * repeats)
    print(f"batching: {repeats} small operations took {one_by_one * 1e3:.1f} ms synchronised one by one, "
          f"{batched * 1e3:.1f} ms enqueued and synchronised once")


def main() -> None:
    null_queue()
    events_between_queues()
    retained_memory()
    batching()


if __name__ == "__main__":
    main()
