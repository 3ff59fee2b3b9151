// A bounded, thread-safe cache of shared values by string key that evicts the least recently used
// entry: the program caches of the backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vorentil::runtime {

// Values are shared: evicting an entry never invalidates a value a caller still holds.
template <typename Value>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // The value under `key` (now the most recent), or null.
    std::shared_ptr<Value> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        recent_.splice(recent_.begin(), recent_, found->second);
        ++hits_;
        return found->second->value;
    }

    // Stores `value` under `key`, or returns the value another thread stored there meanwhile.
    std::shared_ptr<Value> insert(std::string key, std::shared_ptr<Value> value) {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->value;
        }
        recent_.push_front(Entry{std::move(key), value});
        index_.emplace(recent_.front().key, recent_.begin());
        while (recent_.size() > capacity_) {
            index_.erase(recent_.back().key);
            recent_.pop_back();
        }
        return value;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return recent_.size();
    }

    uint64_t hits() const {
        std::lock_guard lock(mutex_);
        return hits_;
    }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<Value> value;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;  // keys point into `recent_`
    uint64_t hits_ = 0;
};

// How many built programs a device keeps.
inline constexpr std::size_t kProgramCacheCapacity = 64;

// A program cache's key, unambiguous because the kind has a fixed size, `options` and `entry_point`
// contain no NUL and the source comes last.
inline std::string program_cache_key(uint32_t source_kind, std::string_view options, std::string_view entry_point,
                                     std::span<const std::byte> source) {
    std::string key;
    key.reserve(sizeof source_kind + options.size() + entry_point.size() + 2 + source.size());
    key.append(reinterpret_cast<const char*>(&source_kind), sizeof source_kind);
    key.append(options).push_back('\0');
    key.append(entry_point).push_back('\0');
    key.append(reinterpret_cast<const char*>(source.data()), source.size());
    return key;
}

}  // namespace vorentil::runtime
