// The operation frame: snapshots in, checks in a fixed order, one runtime call, keep-alive on the
// queue, optional synchronisation, the output tensor out.
#include "ops/frame.h"

#include "device/queue.h"
#include "module/status.h"

#include <Python.h>

#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorentil_gpu::python::ops {

namespace {

class Frame {
public:
    Frame(const Operation& op, CallArguments& args) : op_(op), args_(args) {}

    // Throws the failure of the first check that does not hold.
    void check_arguments() const {
        const std::size_t tensors = op_.tensor_count();
        for (std::size_t i = 0; i < tensors; ++i)
            if (!args_.storages[i]) fail(Status::invalid_handle, "tensor is closed");
        for (const Rule& rule : op_.rules) std::visit([this](const auto& r) { check(r); }, rule);
        for (std::size_t i = 1; i < tensors; ++i)
            if (args_.tensors[i]->device != args_.tensors[0]->device) fail(Status::invalid_param, "requires tensors on the same backend");
    }

    const Tensor& output() const { return *args_.tensors[op_.output.position]; }

    // The output tensor handed back to the caller, with its storage as the call found it: a new
    // Tensor object, built in place in its Python instance. The call's last use of the snapshot.
    nb::object returned_output() {
        // Looked up once: nanobind finds a bound type through a hash of its type_info on every
        // lookup, and the class lives as long as the module that runs this code.
        static const nb::handle tensor_type = nb::type<Tensor>();
        const Tensor& out = output();
        nb::object instance = nb::inst_alloc(tensor_type);
        new (nb::inst_ptr<Tensor>(instance))
            Tensor{std::move(args_.storages[op_.output.position]), out.shape, out.dtype, out.device, out.readonly};
        nb::inst_mark_ready(instance);
        return instance;
    }

    // Memory that its producer handed over as read-only is never written: the output and every
    // other tensor the runtime call writes must be writable.
    void check_writable() const {
        if (output().readonly) fail(Status::invalid_param, "output tensor is read-only");
        for (const Ref& written : op_.also_written)
            if (tensor(written).readonly)
                fail(Status::invalid_param, std::string(op_.params[written.position].name) + " tensor is read-only");
    }

    // The runtime call's arguments other than the queue; an element count may overflow here.
    RuntimeCall prepare_call() const {
        RuntimeCall call;
        for (std::size_t i = 0; i < op_.tensor_count(); ++i) call.buffers[i] = args_.storages[i]->handle;
        for (std::size_t i = 0; i < op_.call_values.size; ++i) call.values[i] = call_value(op_.call_values[i]);
        return call;
    }

private:
    [[noreturn]] void fail(Status status, std::string_view message) const {
        throw StatusError(status, std::string(op_.name()) + " " + std::string(message));
    }

    const Tensor& tensor(const Ref& ref) const { return *args_.tensors[ref.position]; }

    uint64_t count(const Ref& ref) const { return std::get<uint64_t>(args_.scalars[ref.position]); }

    int64_t signed_value(const Ref& ref) const { return std::get<int64_t>(args_.scalars[ref.position]); }

    // The quantity's value; empty when it is not representable in 64 bits.
    std::optional<uint64_t> evaluate(const Quantity& q) const {
        uint64_t value = 0;
        switch (q.source) {
        case Quantity::Source::argument:
            value = count(q.of);
            break;
        case Quantity::Source::length:
            value = tensor(q.of).shape[0];
            break;
        case Quantity::Source::extent:
            value = tensor(q.of).shape[q.dim];
            break;
        case Quantity::Source::element_count:
            value = element_count(tensor(q.of).shape);
            break;
        case Quantity::Source::constant:
            value = q.constant;
            break;
        }
        switch (q.step) {
        case Quantity::Step::none:
            return value;
        case Quantity::Step::words:
            return value / 32 + (value % 32 != 0);
        case Quantity::Step::plus_one:
            if (value == kUint64Max) return std::nullopt;
            return value + 1;
        }
        return value;
    }

    Scalar call_value(const Quantity& q) const {
        if (q.source == Quantity::Source::argument && q.step == Quantity::Step::none) return args_.scalars[q.of.position];
        return evaluate(q).value();
    }

    void check(const DtypeRule& rule) const {
        for (const TensorDtype& required : rule.required)
            if (std::string_view(tensor(required.tensor).dtype) != required.dtype) fail(rule.status, rule.message);
    }

    void check(const RankRule& rule) const {
        for (const TensorRank& required : rule.required)
            if (tensor(required.tensor).shape.size() != required.rank) fail(rule.status, rule.message);
    }

    void check(const SameShapeRule& rule) const {
        if (tensor(rule.first).shape != tensor(rule.second).shape) fail(rule.status, rule.message);
    }

    void check(const EqualRule& rule) const {
        for (const Equality& pair : rule.pairs) {
            const std::optional<uint64_t> left = evaluate(pair.left);
            if (!left || left != evaluate(pair.right)) fail(rule.status, rule.message);
        }
    }

    void check(const RangeRule& rule) const {
        for (const Quantity& value : rule.values) {
            const std::optional<uint64_t> v = evaluate(value);
            if (!v || *v < rule.minimum || *v > rule.maximum) fail(rule.status, rule.message);
        }
    }

    void check(const Int32Rule& rule) const {
        const int64_t v = signed_value(rule.value);
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            fail(rule.status, rule.message);
    }

    // start has passed its int32 check, so INT32_MAX - start is not negative.
    void check(const SequenceEndRule& rule) const {
        const int64_t start = signed_value(rule.start);
        const uint64_t n = count(rule.count);
        if (n != 0 && n - 1 > static_cast<uint64_t>(int64_t{std::numeric_limits<int32_t>::max()} - start))
            fail(rule.status, rule.message);
    }

    const Operation& op_;
    CallArguments& args_;
};

// An empty name means "auto" too. Compared with a fixed-length memcmp, which the compiler inlines.
bool names_a_backend(BackendName backend) {
    constexpr std::string_view kAuto = "auto";
    const std::string_view text = backend.text;
    return !text.empty() && !(text.size() == kAuto.size() && std::memcmp(text.data(), kAuto.data(), kAuto.size()) == 0);
}

nb::object run_frame(const Operation& op, CallArguments& args, BackendName backend, nanobind::handle queue,
                     bool sync) {
    Frame frame(op, args);
    frame.check_arguments();

    const Tensor& output = frame.output();
    if (names_a_backend(backend) && backend.text != output.device)
        throw StatusError(Status::invalid_param, "requested backend does not match tensor backend");

    RuntimeCall call = frame.prepare_call();

    if (sync && queue.is_none()) throw StatusError(Status::invalid_param, "sync=True requires an explicit Queue");
    // Held for the whole call: the runtime queue must outlive the work enqueued on it even when the
    // queue argument's _handle hands out a capsule that nothing else keeps.
    const QueueRef queue_block = optional_queue(queue);
    call.queue = queue_block ? queue_block->handle : nullptr;
    frame.check_writable();

    check_status(op.function.invoke(call), op.function.name);

    if (queue_block) {
        retain_on_queue(*queue_block, std::span<const StorageRef>(args.storages.data(), op.tensor_count()));
        if (sync) sync_queue(*queue_block);
    }

    return frame.returned_output();
}

// Raised directly, without a label: the message is taken whole, undecodable bytes replaced.
[[noreturn]] void raise_not_implemented(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(PyExc_NotImplementedError, text);
        Py_DECREF(text);
    }
    throw nanobind::python_error();
}

}  // namespace

nb::object run_operation(const Operation& op, CallArguments& args, BackendName backend, nanobind::handle queue,
                         bool sync) {
    if (op.variants.empty())
        return with_label(op.qualified(), [&] { return run_frame(op, args, backend, queue, sync); });

    // Dispatch group: route on the first tensor's dtype, read even from a closed tensor.
    const Tensor& first = *args.tensors[0];
    for (const DispatchVariant& variant : op.variants)
        if (first.dtype == variant.dtype) return run_operation(*variant.target, args, backend, queue, sync);
    const std::string dispatch_backend = names_a_backend(backend) ? std::string(backend.text) : first.device;
    raise_not_implemented("no dispatch variant is linked for dtype=" + first.dtype + ", backend=" + dispatch_backend);
}

}  // namespace vorentil_gpu::python::ops
