#include "handles/key_handles.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

namespace qarvex {
namespace {

// A handle value is (generation << kIndexBits) | (slot index + 1). Lookups never lock: a slot
// is read like a seqlock, between two loads of its state word, and slots are never released
// at all, not even at exit, so any 32-bit value can be checked without touching freed memory.
constexpr unsigned kIndexBits = 22;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kIndexBits);
constexpr std::uint32_t kChunkSize = 4096;
constexpr std::uint32_t kMaxSlots = kIndexMask;  // index + 1 must fit in the index field
constexpr std::uint32_t kMaxChunks = (kMaxSlots + kChunkSize - 1) / kChunkSize;
// A freed slot waits until this many others freed into the same list are free before it is
// reused, so a freed value keeps failing for at least kReuseDelay * kGenerationLimit further
// frees.
constexpr std::size_t kReuseDelay = 4096;
// Freed slots go to one of several lists, each with its own lock, chosen by the calling
// thread, so imports and frees on different threads do not queue behind one lock.
constexpr std::size_t kFreeLists = 16;

struct Slot {
    // The live handle value, or 0 while the slot is free or being filled.
    std::atomic<std::uint32_t> state{0};
    // Written only by the thread that took the slot from growth or from a free list.
    std::uint32_t generation = 0;
    std::atomic<platform::ProviderHandle> provider{0};
    std::atomic<platform::KeyRef> key{0};
};

// The free list of the calling thread: threads are dealt out to the lists in turn.
std::size_t ThisThreadsList() noexcept {
    static std::atomic<std::size_t> nextList{0};
    thread_local const std::size_t list =
        nextList.fetch_add(1, std::memory_order_relaxed) % kFreeLists;
    return list;
}

class Registry {
  public:
    KeyHandle Issue(platform::ProviderHandle provider, platform::KeyRef key) {
        std::uint32_t index = 0;
        if (!TakeFreed(ThisThreadsList(), kReuseDelay, index) && !Grow(index)) {
            // Every slot exists: any freed slot will do, whatever its list or delay.
            bool found = false;
            for (std::size_t list = 0; list < kFreeLists && !found; ++list) {
                found = TakeFreed(list, 0, index);
            }
            if (!found) {
                return 0;
            }
        }
        Slot* slot = SlotAt(index);
        slot->generation = (slot->generation + 1) % kGenerationLimit;
        const KeyHandle handle = (slot->generation << kIndexBits) | (index + 1);
        slot->provider.store(provider, std::memory_order_relaxed);
        slot->key.store(key, std::memory_order_relaxed);
        slot->state.store(handle, std::memory_order_release);
        return handle;
    }

    bool Find(KeyHandle handle, platform::ProviderHandle& provider, platform::KeyRef& key) const {
        const Slot* slot = SlotFor(handle);
        if (slot == nullptr || slot->state.load(std::memory_order_acquire) != handle) {
            return false;
        }
        provider = slot->provider.load(std::memory_order_relaxed);
        key = slot->key.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return slot->state.load(std::memory_order_relaxed) == handle;
    }

    // Exactly one caller wins a live handle; the winner receives its platform handles.
    bool Retire(KeyHandle handle, platform::ProviderHandle& provider, platform::KeyRef& key) {
        Slot* slot = SlotFor(handle);
        if (slot == nullptr) {
            return false;
        }
        std::uint32_t expected = handle;
        if (!slot->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            return false;
        }
        provider = slot->provider.exchange(0, std::memory_order_relaxed);
        key = slot->key.exchange(0, std::memory_order_relaxed);
        FreeList& list = lists_[ThisThreadsList()];
        std::lock_guard lock(list.mutex);
        try {
            list.slots.push_back((handle & kIndexMask) - 1);
        } catch (...) {
            // Out of memory: the slot is simply never reused.
        }
        return true;
    }

  private:
    struct alignas(64) FreeList {
        std::mutex mutex;
        std::deque<std::uint32_t> slots;  // guarded by mutex
    };

    // The oldest slot of the list when more than `delay` wait there.
    bool TakeFreed(std::size_t which, std::size_t delay, std::uint32_t& index) {
        FreeList& list = lists_[which];
        std::lock_guard lock(list.mutex);
        if (list.slots.size() <= delay) {
            return false;
        }
        index = list.slots.front();
        list.slots.pop_front();
        return true;
    }

    // A slot never used before. Chunks are made on demand by whoever needs one first.
    bool Grow(std::uint32_t& index) {
        std::uint32_t count = slotCount_.load(std::memory_order_relaxed);
        do {
            if (count == kMaxSlots) {
                return false;
            }
        } while (!slotCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
        index = count;
        std::atomic<Slot*>& chunk = chunks_[index / kChunkSize];
        if (chunk.load(std::memory_order_acquire) == nullptr) {
            Slot* fresh = nullptr;
            try {
                fresh = new Slot[kChunkSize];
            } catch (...) {
                // The index stays unused; the caller reports no handle.
                return false;
            }
            Slot* none = nullptr;
            if (!chunk.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) {
                delete[] fresh;
            }
        }
        return true;
    }

    Slot* SlotAt(std::uint32_t index) const {
        Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
    }

    Slot* SlotFor(KeyHandle handle) const {
        const std::uint32_t field = handle & kIndexMask;
        if (field == 0 || field > kMaxSlots) {
            return nullptr;
        }
        return SlotAt(field - 1);
    }

    std::array<FreeList, kFreeLists> lists_;
    std::atomic<std::uint32_t> slotCount_{0};
    std::array<std::atomic<Slot*>, kMaxChunks> chunks_{};
};

// The registry is built in static storage on first use and never destroyed: a host may free or
// use its keys from an exit handler or a static destructor, before or after this library's own
// destructors run, and every such call must find the registry as it was. Its memory goes back to
// the system with the process.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const registry = new (storage) Registry;
    return *registry;
}

// Built while the library is loaded, when no call can run yet, rather than on a first call: a
// child of a fork made while another thread was building it would wait for that thread forever.
[[maybe_unused]] const Registry& kBuiltAtLoad = TheRegistry();

void ReleasePlatformHandles(platform::ProviderHandle provider, platform::KeyRef key) noexcept {
    platform::DestroyKey(key);
    platform::ReleaseContext(provider, 0);
}

}  // namespace

KeyHandle CreateKeyHandle(platform::ProviderHandle provider, platform::KeyRef key) noexcept {
    KeyHandle handle = 0;
    try {
        handle = TheRegistry().Issue(provider, key);
    } catch (...) {
        handle = 0;
    }
    if (handle == 0) {
        ReleasePlatformHandles(provider, key);
    }
    return handle;
}

bool LookupKeyHandle(KeyHandle handle, platform::ProviderHandle& provider,
                     platform::KeyRef& key) noexcept {
    platform::ProviderHandle foundProvider = 0;
    platform::KeyRef foundKey = 0;
    provider = 0;
    key = 0;
    if (!TheRegistry().Find(handle, foundProvider, foundKey) || !platform::IsLiveKey(foundKey) ||
        !platform::IsLiveProvider(foundProvider)) {
        return false;
    }
    provider = foundProvider;
    key = foundKey;
    return true;
}

std::int32_t FreeKeyHandle(KeyHandle handle) noexcept {
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!TheRegistry().Retire(handle, provider, key)) {
        return 0;
    }
    std::int32_t result = 0;
    if (platform::IsLiveKey(key) && platform::DestroyKey(key)) {
        result = 1;
    }
    if (platform::IsLiveProvider(provider) && platform::ReleaseContext(provider, 0)) {
        result = 1;
    }
    return result;
}

}  // namespace qarvex
