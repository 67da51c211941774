// A table of live objects addressed by 64-bit handles that are never reused.
//
// Handles come from one process-wide counter shared by every table, so a value issued by one
// table is never live in another, and a value once removed never becomes live again. The table
// is split into shards, each with its own lock, so calls on unrelated handles rarely meet. A
// lookup holds its shard's lock only long enough to copy a shared_ptr: the caller works on the
// object without any lock, and a concurrent removal never frees an object still in use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qarvex::platform::detail {

inline std::uint64_t NextHandleValue() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <typename T>
class HandleTable {
  public:
    // Like any container, these may throw (std::bad_alloc, std::system_error); callers at the
    // layer's boundary catch everything.
    std::uint64_t Insert(std::shared_ptr<T> object) {
        const std::uint64_t handle = NextHandleValue();
        Shard& shard = ShardFor(handle);
        std::lock_guard lock(shard.mutex);
        shard.objects.emplace(handle, std::move(object));
        return handle;
    }

    std::shared_ptr<T> Find(std::uint64_t handle) const {
        if (handle == 0) {
            return nullptr;
        }
        const Shard& shard = ShardFor(handle);
        std::lock_guard lock(shard.mutex);
        const auto found = shard.objects.find(handle);
        return found == shard.objects.end() ? nullptr : found->second;
    }

    bool Contains(std::uint64_t handle) const {
        if (handle == 0) {
            return false;
        }
        const Shard& shard = ShardFor(handle);
        std::lock_guard lock(shard.mutex);
        return shard.objects.find(handle) != shard.objects.end();
    }

    // Of several callers removing the same handle, exactly one receives the object. The object
    // itself is released outside the lock, when the last user drops it.
    std::shared_ptr<T> Remove(std::uint64_t handle) {
        if (handle == 0) {
            return nullptr;
        }
        Shard& shard = ShardFor(handle);
        std::shared_ptr<T> removed;
        std::lock_guard lock(shard.mutex);
        const auto found = shard.objects.find(handle);
        if (found != shard.objects.end()) {
            removed = std::move(found->second);
            shard.objects.erase(found);
        }
        return removed;
    }

  private:
    static constexpr std::size_t kShardCount = 64;

    // One cache line per lock, so that threads on different shards do not share lines.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::uint64_t, std::shared_ptr<T>> objects;
    };

    Shard& ShardFor(std::uint64_t handle) noexcept { return shards_[handle % kShardCount]; }
    const Shard& ShardFor(std::uint64_t handle) const noexcept {
        return shards_[handle % kShardCount];
    }

    std::array<Shard, kShardCount> shards_;
};

}  // namespace qarvex::platform::detail
