// A tensor's extents, kept in place up to a small rank so that copying a tensor allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorentil_gpu::python {

// Every operation returns a new Tensor with its output's shape, so the copy is on the path of each
// call; ranks above kInlineRank (rare) are kept on the heap.
class Shape {
public:
    static constexpr std::size_t kInlineRank = 4;

    Shape() = default;
    explicit Shape(std::span<const uint64_t> extents) : rank_(extents.size()) {
        if (rank_ <= kInlineRank)
            std::copy(extents.begin(), extents.end(), inline_.begin());
        else
            spilled_.assign(extents.begin(), extents.end());
    }

    const uint64_t* data() const { return rank_ <= kInlineRank ? inline_.data() : spilled_.data(); }
    std::size_t size() const { return rank_; }
    bool empty() const { return rank_ == 0; }
    const uint64_t* begin() const { return data(); }
    const uint64_t* end() const { return data() + rank_; }
    uint64_t operator[](std::size_t axis) const { return data()[axis]; }
    uint64_t front() const { return data()[0]; }

    std::vector<uint64_t> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const Shape& a, const Shape& b) { return std::ranges::equal(a, b); }

private:
    std::size_t rank_ = 0;
    std::array<uint64_t, kInlineRank> inline_{};
    std::vector<uint64_t> spilled_;  // empty while the rank fits in place
};

}  // namespace vorentil_gpu::python
