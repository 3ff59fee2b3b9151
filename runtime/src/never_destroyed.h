// Process-wide state that must outlive every handle: a DLPack consumer or the interpreter's
// shutdown may destroy runtime handles after static destructors have run, and the driver itself
// must not be torn down behind live handles. The object is built on first use and never destroyed.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vorentil::runtime {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() = default;  // deliberately leaves the object alive

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace vorentil::runtime
