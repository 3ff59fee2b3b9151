// One engine call: the device, the queue its work goes on, the scratch memory it borrows, and the
// launches, reads and outputs it makes.
#pragma once

#include "device_engine.h"
#include "engine_kernels.h"

#include "device/queue.h"
#include "memory/buffer.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorentil::engine {

using vorentil_gpu::python::QueueRef;
using vorentil_gpu::python::StorageRef;
using vorentil_gpu::python::Tensor;

class Call {
public:
    // Work goes on `user_queue` when it is set (ordered there, nothing waited for), else on the
    // calling thread's engine queue, ordered after all earlier work on the device.
    Call(EngineDevice& device, QueueRef user_queue);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    EngineDevice& device() { return device_; }
    const EngineDevice& device() const { return device_; }
    uint64_t group_size() const { return device_.group_size(); }

    // A scratch buffer of at least `nbytes` (more than 0) for this call's work only.
    vorentil_gpu_buffer scratch(uint64_t nbytes);
    // A new tensor of `rows` elements of `dtype` (`element_bytes` each) on the call's device.
    Tensor output(uint64_t rows, std::string_view dtype, uint64_t element_bytes);
    // The runtime buffer of a tensor the call reads or writes; kept alive on a caller's queue.
    vorentil_gpu_buffer use(const Tensor& tensor);
    // Keeps an intermediate tensor's storage until the call ends (after its work has run, on the
    // engine's queue), so that no launch of the call outlives a buffer it names.
    void keep(const Tensor& tensor) { kept_.push_back(tensor.storage); }

    // Launches `Kernel`'s `variant` over `groups` work-groups (folded into two dimensions where
    // the device needs it); the compiler checks the argument counts against the kernel.
    template <const kernels::KernelInfo& Kernel, std::size_t Buffers, std::size_t Constants>
    void launch(std::string_view variant, const std::array<vorentil_gpu_buffer, Buffers>& buffers,
                const std::array<uint64_t, Constants>& constants, uint64_t groups) {
        static_assert(Buffers == Kernel.buffers, "one buffer per kernel buffer parameter");
        static_assert(Constants == Kernel.constants, "one word per kernel constant");
        launch_program(device_.program(Kernel, variant), buffers, constants.data(), Constants * sizeof(uint64_t),
                       groups, Kernel.name);
    }

    // Launches a program generated at run time: its buffers, then its constant words.
    void launch_generated(vorentil_gpu_program program, std::span<const vorentil_gpu_buffer> buffers,
                          std::span<const uint64_t> constants, uint64_t groups, std::string_view name) {
        launch_program(program, buffers, constants.data(), constants.size_bytes(), groups, name);
    }

    // Copies the first `nbytes` of `buffer` to `out` once the call's work before it has run.
    void read(vorentil_gpu_buffer buffer, void* out, uint64_t nbytes);
    // Without a caller's queue: waits until the call's work is complete (at once when nothing was
    // launched after its last read, which waited for all before it).
    void finish();

private:
    void launch_program(vorentil_gpu_program program, std::span<const vorentil_gpu_buffer> buffers,
                        const uint64_t* constants, uint64_t constant_bytes, uint64_t groups, std::string_view name);

    EngineDevice& device_;
    QueueRef user_queue_;
    vorentil_gpu_queue queue_ = nullptr;
    ScratchPool* pool_ = nullptr;  // the engine queue's pool; null on a caller's queue
    std::vector<std::pair<vorentil_gpu_buffer, uint64_t>> scratch_;
    std::vector<StorageRef> used_;
    std::vector<StorageRef> kept_;
    bool launched_since_read_ = false;
};

// Groups of `group_rows` rows for `rows` rows, at least one.
constexpr uint64_t groups_for(uint64_t rows, uint64_t group_rows) {
    return rows == 0 ? 1 : (rows + group_rows - 1) / group_rows;
}

// Validity bitmap words for `rows` rows.
constexpr uint64_t words_for(uint64_t rows) { return (rows + 31) / 32; }

}  // namespace vorentil::engine
