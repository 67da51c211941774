// The Linux part of the result slots (see thread_results.cpp): a thread finds its record through
// thread-local state, its end is seen by a pthread key's destructor, and the unload, which exit
// runs too, waits out a thread that is storing a result at that moment.
#if !defined(_WIN32)

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "api/thread_records.h"
#include "api/unload.h"

namespace qarvex {
namespace thread_results {
namespace {

// A thread's own view of its record. Trivially destructible and constant-initialised: no
// thread-exit hook, no initialisation call on access.
struct ThreadState {
    ThreadRecord* record = nullptr;
    // The registry's generation when the record was made; another one means it was released.
    std::uint64_t generation = 0;
    std::atomic<bool> storing{false};
    // Set when the thread's end has been seen: a call made after it (from another library's
    // key destructor) puts its text straight on the left list.
    bool ended = false;
};
thread_local ThreadState threadState;

void ThreadEnds(void*) noexcept;

void LockBeforeFork() noexcept {
    TheRegistry().mutex.lock();
}
void UnlockAfterFork() noexcept {
    TheRegistry().mutex.unlock();
}

// A child of fork has only the thread that forked: were the mutex held by another thread at that
// moment, the child's first new thread or thread end would wait forever. So fork waits for the
// mutex, and both sides let go of it afterwards. The handlers are in place before any thread can
// take the mutex: registered while the library is loaded, when no call into it can run yet. Were
// they registered at a thread's first result, under the mutex, a fork in that moment would leave
// the child waiting.
bool SetForkHandlers() noexcept {
    Registry& registry = TheRegistry();
    registry.forkHandlersSet =
        ::pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork) == 0;
    return registry.forkHandlersSet;
}
[[maybe_unused]] const bool kForkHandlersSet = SetForkHandlers();

// Under the mutex: the calling thread's record, made now if it has none in this generation; on
// the left list for a thread whose end has been seen (left is then true); null when no memory or
// key is left.
ThreadRecord* RecordForStore(Registry& registry, ThreadState& state, bool& left) noexcept {
    const std::uint64_t generation = registry.generation.load(std::memory_order_relaxed);
    if (state.record != nullptr && state.generation == generation) {
        return state.record;
    }
    if (!registry.forkHandlersSet) {
        // No memory for them at load: a record would make forks unsafe.
        return nullptr;
    }
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) {
        return nullptr;
    }
    record->storing = &state.storing;
    record->process = ::getpid();
    left = state.ended;
    if (left) {
        registry.left.Add(record);
        return record;
    }
    if (!registry.endKeyLive) {
        registry.endKeyLive = ::pthread_key_create(&registry.endKey, ThreadEnds) == 0;
    }
    if (!registry.endKeyLive || ::pthread_setspecific(registry.endKey, record) != 0) {
        delete record;
        return nullptr;
    }
    registry.live.Add(record);
    state.record = record;
    state.generation = generation;
    return record;
}

}  // namespace

ByteString* Exchange(Registry& registry, std::size_t function, ByteString*& text) noexcept {
    ThreadState& state = threadState;
    // Raised before the generation is read, and read by the unload after it raises the
    // generation (both sequentially consistent): see the top of this file.
    state.storing.store(true, std::memory_order_seq_cst);
    if (state.record != nullptr &&
        state.generation == registry.generation.load(std::memory_order_seq_cst)) {
        ByteString* previous =
            state.record->texts[function].exchange(text, std::memory_order_acq_rel);
        state.storing.store(false, std::memory_order_release);
        return previous;
    }
    state.storing.store(false, std::memory_order_release);
    std::lock_guard lock(registry.mutex);
    bool left = false;
    ThreadRecord* const found = RecordForStore(registry, state, left);
    return StoreUnderMutex(registry, found, left, function, text);
}

namespace {

// The key's destructor, on the thread that ends. The value is the record, but the thread's own
// state is what tells whether the record is still registered: an unload may have freed it.
void ThreadEnds(void*) noexcept {
    Registry& registry = TheRegistry();
    ThreadState& state = threadState;
    std::lock_guard lock(registry.mutex);
    state.ended = true;
    if (state.record != nullptr &&
        state.generation == registry.generation.load(std::memory_order_relaxed)) {
        registry.live.Remove(state.record);
        Retire(registry, state.record);
    }
    state.record = nullptr;
}

}  // namespace
}  // namespace thread_results

void ReleaseRetainedResults() noexcept {
    using namespace thread_results;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.generation.fetch_add(1, std::memory_order_seq_cst);
    const pid_t self = ::getpid();
    while (ThreadRecord* record = registry.live.First()) {
        registry.live.Remove(record);
        if (record->process == self) {
            // Its thread may be storing into it, having read the old generation: a few
            // instructions, waited out before the record goes.
            while (record->storing->load(std::memory_order_seq_cst)) {
                std::this_thread::yield();
            }
            ReleaseTexts(record);
            delete record;
        } else {
            // A record inherited through fork: the thread that forked may still store into it,
            // with no flag kept here to tell. Its texts go; the record itself is left allocated.
            ReleaseTexts(record);
        }
    }
    ReleaseLeftRecords(registry);
    // A thread that ends after the library is gone must not call into it.
    if (registry.endKeyLive) {
        ::pthread_key_delete(registry.endKey);
        registry.endKeyLive = false;
    }
}

}  // namespace qarvex

#endif
