// The per-thread result slots.
//
// A process-wide registry, under one mutex, holds a record of three slots for each thread that
// has had a text result, and finds nothing on the path of an ordinary call: a thread reaches
// its own record through a thread-local pointer, and a call reads one shared flag per function
// that says whether left texts wait to be released. The mutex is taken only when a thread gets
// its record, when it ends, when left texts are released and at unload, so threads never queue
// behind each other and never write a shared cache line on an ordinary call.
//
// How the end of a thread is seen:
// - Linux: the destructor of a pthread key, set for each thread that has a record. It runs when
//   the thread ends (not for the main thread at exit, where the unload releases everything).
//   A C++ thread_local object with a destructor would keep a dlclose'd library mapped until every
//   thread with one ended, and so is not used; the thread-local state is trivially destructible.
// - Windows: DLL_THREAD_DETACH (src/api/windows/dll_main.cpp), which every thread that ends gets,
//   those started before LoadLibrary included; a thread's record is made on its first call, never
//   at DLL_THREAD_ATTACH. The record is found through a TlsAlloc index, not thread_local, which
//   MinGW emulates with storage of its own that is freed at thread end in an order of its own.
//   Linked into a program instead of loaded as qarvex.dll (the test programs), the end of a
//   thread is not seen there, and its texts stay until the process ends.
// At the end of a thread its record leaves the live list; if it holds texts it joins the left
// list, and each of its texts is released by the next call of its function on any thread.
//
// Unload (FreeLibrary, dlclose; on Linux also exit, which runs the library's static
// destructors) wipes and releases every text and frees every record. Calls may go on after it
// on Linux (exit handlers, other threads while the process exits): a thread finds its record
// gone by the registry's generation, which the unload raises, and makes a new one, whose texts
// stay until the process ends. A thread that stores its result at the moment of the unload is
// waited for: it raises a flag in its own thread-local storage before it looks at the
// generation, and the unload looks at that flag after raising the generation, so either the
// thread sees the new generation and leaves the old record alone, or the unload sees the flag.
// A thread that ends while the library is unloaded takes the mutex in turn with the unload: if
// it comes first its texts join the left list, which the unload then releases; if it comes
// second it finds its record released and does nothing (on Linux the unload also deletes the
// key, so a thread that ends later never calls into an unloaded library). On Windows both run
// under the loader lock, one after the other. At process exit on Windows nothing is released
// (see dll_main.cpp).
#include "api/thread_results.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "api/unload.h"

#if defined(_WIN32)
// kernel32's thread-local storage, declared here as dll_main.cpp declares the constants it
// needs: nothing above the platform layer includes the Windows headers.
extern "C" {
__declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
__declspec(dllimport) int __stdcall TlsFree(unsigned long index);
__declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
__declspec(dllimport) int __stdcall TlsSetValue(unsigned long index, void* value);
}
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace qarvex {
namespace {

constexpr char kEmptyText[] = "";
constexpr std::size_t kFunctions = 3;

// One thread's three slots. While the thread runs the record is on the live list, and only that
// thread stores into it (the unload releases from it too: the slots are atomic). After the
// thread has ended it is on the left list, touched only under the registry's mutex.
struct ThreadRecord {
    // A cache line's room on both sides of the slots, which each call writes: whatever the
    // allocator's alignment, no other thread's data shares a line with them. (An over-aligned
    // type would need an aligned allocation, which the DLL would import from the C runtime.)
    char roomBefore[64];
    std::atomic<ByteString*> texts[kFunctions] = {};
    char roomAfter[64];
    ThreadRecord* previous = nullptr;
    ThreadRecord* next = nullptr;
#if !defined(_WIN32)
    // The owner's flag, in its thread-local storage, raised while it stores into the record.
    const std::atomic<bool>* storing = nullptr;
    // The process that made the record: a child of fork inherits the records of threads it
    // does not have, whose flags no thread of the child keeps.
    pid_t process = 0;
#endif
};

class RecordList {
  public:
    ThreadRecord* First() const noexcept { return first_; }

    void Add(ThreadRecord* record) noexcept {
        record->previous = nullptr;
        record->next = first_;
        if (first_ != nullptr) {
            first_->previous = record;
        }
        first_ = record;
    }

    void Remove(ThreadRecord* record) noexcept {
        (record->previous != nullptr ? record->previous->next : first_) = record->next;
        if (record->next != nullptr) {
            record->next->previous = record->previous;
        }
        record->previous = nullptr;
        record->next = nullptr;
    }

  private:
    ThreadRecord* first_ = nullptr;
};

#if defined(_WIN32)
constexpr unsigned long kNoIndex = 0xFFFFFFFFul;  // TLS_OUT_OF_INDEXES
#else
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
#endif

struct Registry {
    std::mutex mutex;
    RecordList live;
    RecordList left;
    // Whether left records hold a text of the function: the one shared word that each call
    // reads. It is written only when a thread ends and when the left texts are released.
    alignas(64) std::atomic<bool> leftTexts[kFunctions] = {};
#if defined(_WIN32)
    std::atomic<unsigned long> tlsIndex{kNoIndex};
#else
    std::atomic<std::uint64_t> generation{1};
    pthread_key_t endKey{};
    bool endKeyLive = false;
#endif
};

// Built in static storage on first use and never destroyed, so that a host's exit handlers and
// static destructors may call the functions whatever the order of exit.
Registry& TheRegistry() noexcept {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const registry = new (storage) Registry;
    return *registry;
}

void ReleaseText(std::atomic<ByteString*>& slot) noexcept {
    delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

void ReleaseTexts(ThreadRecord* record) noexcept {
    for (auto& slot : record->texts) {
        ReleaseText(slot);
    }
}

// Under the mutex: a record whose thread has ended joins the left list, or is freed when it
// holds nothing.
void Retire(Registry& registry, ThreadRecord* record) noexcept {
    bool holds = false;
    for (std::size_t function = 0; function < kFunctions; ++function) {
        if (record->texts[function].load(std::memory_order_relaxed) != nullptr) {
            holds = true;
            registry.leftTexts[function].store(true, std::memory_order_release);
        }
    }
    if (holds) {
        registry.left.Add(record);
    } else {
        delete record;
    }
}

void ReleaseLeftTexts(Registry& registry, std::size_t function) noexcept {
    std::lock_guard lock(registry.mutex);
    registry.leftTexts[function].store(false, std::memory_order_relaxed);
    ThreadRecord* next = nullptr;
    for (ThreadRecord* record = registry.left.First(); record != nullptr; record = next) {
        next = record->next;
        ReleaseText(record->texts[function]);
        bool empty = true;
        for (const auto& slot : record->texts) {
            empty = empty && slot.load(std::memory_order_relaxed) == nullptr;
        }
        if (empty) {
            registry.left.Remove(record);
            delete record;
        }
    }
}

void ReleaseLeftRecords(Registry& registry) noexcept {
    while (ThreadRecord* record = registry.left.First()) {
        registry.left.Remove(record);
        ReleaseTexts(record);
        delete record;
    }
    for (auto& flag : registry.leftTexts) {
        flag.store(false, std::memory_order_relaxed);
    }
}

#if defined(_WIN32)

// The value of a thread whose end DLL_THREAD_DETACH has told: a call made after it (from
// another DLL's detach) puts its text straight on the left list.
ThreadRecord endedMark;

ThreadRecord* EndedMark() noexcept {
    return &endedMark;
}

// Under the mutex: the calling thread's record, made now if it has none; on the left list for
// a thread whose end has been seen (left is then true); null when no memory or index is left.
ThreadRecord* RecordForStore(Registry& registry, bool& left) noexcept {
    unsigned long index = registry.tlsIndex.load(std::memory_order_relaxed);
    if (index == kNoIndex) {
        index = TlsAlloc();
        if (index == kNoIndex) {
            return nullptr;
        }
        registry.tlsIndex.store(index, std::memory_order_release);
    }
    auto* current = static_cast<ThreadRecord*>(TlsGetValue(index));
    if (current != nullptr && current != EndedMark()) {
        return current;
    }
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) {
        return nullptr;
    }
    left = current == EndedMark();
    if (left) {
        registry.left.Add(record);
    } else if (TlsSetValue(index, record) != 0) {
        registry.live.Add(record);
    } else {
        delete record;
        return nullptr;
    }
    return record;
}

// Puts text into the calling thread's slot and returns what the slot held; when the thread can
// have no slot, releases text and sets it to null.
ByteString* Exchange(Registry& registry, std::size_t function, ByteString*& text) noexcept {
    const unsigned long index = registry.tlsIndex.load(std::memory_order_acquire);
    auto* record = index == kNoIndex ? nullptr : static_cast<ThreadRecord*>(TlsGetValue(index));
    if (record != nullptr && record != EndedMark()) {
        return record->texts[function].exchange(text, std::memory_order_acq_rel);
    }
    std::lock_guard lock(registry.mutex);
    bool left = false;
    record = RecordForStore(registry, left);
    if (record == nullptr) {
        delete text;
        text = nullptr;
        return nullptr;
    }
    ByteString* previous = record->texts[function].exchange(text, std::memory_order_acq_rel);
    if (left && text != nullptr) {
        registry.leftTexts[function].store(true, std::memory_order_release);
    }
    return previous;
}

#else

ThreadRecord* RecordForStore(Registry& registry, ThreadState& state, bool& left) noexcept {
    const std::uint64_t generation = registry.generation.load(std::memory_order_relaxed);
    if (state.record != nullptr && state.generation == generation) {
        return state.record;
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
    ThreadRecord* record = RecordForStore(registry, state, left);
    if (record == nullptr) {
        delete text;
        text = nullptr;
        return nullptr;
    }
    ByteString* previous = record->texts[function].exchange(text, std::memory_order_acq_rel);
    if (left && text != nullptr) {
        registry.leftTexts[function].store(true, std::memory_order_release);
    }
    return previous;
}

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

#endif

// The text with its terminator in a block of its own, or null when no memory is left.
ByteString* Terminated(ByteString&& text) noexcept {
    try {
        auto stored = std::make_unique<ByteString>(std::move(text));
        stored->push_back(0);
        return stored.release();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

const char* RetainResult(TextFunction function, ByteString&& text) noexcept {
    const auto index = static_cast<std::size_t>(function);
    Registry& registry = TheRegistry();
    if (registry.leftTexts[index].load(std::memory_order_acquire)) {
        ReleaseLeftTexts(registry, index);
    }
    ByteString* stored = Terminated(std::move(text));
    // The address is taken before the text is stored: from then on an unload may release it.
    const char* result =
        stored == nullptr ? kEmptyText : reinterpret_cast<const char*>(stored->data());
    delete Exchange(registry, index, stored);
    return stored == nullptr ? kEmptyText : result;
}

void ReleaseRetainedResults() noexcept {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
#if defined(_WIN32)
    // Under the loader lock: no thread of the DLL runs a call (the host unloads it after its
    // last call) and none ends meanwhile.
    while (ThreadRecord* record = registry.live.First()) {
        registry.live.Remove(record);
        ReleaseTexts(record);
        delete record;
    }
    ReleaseLeftRecords(registry);
    const unsigned long index = registry.tlsIndex.exchange(kNoIndex, std::memory_order_acq_rel);
    if (index != kNoIndex) {
        TlsFree(index);
    }
#else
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
#endif
}

#if defined(_WIN32)
void RetainedResultsThreadEnds() noexcept {
    Registry& registry = TheRegistry();
    const unsigned long index = registry.tlsIndex.load(std::memory_order_acquire);
    if (index == kNoIndex) {
        return;
    }
    auto* record = static_cast<ThreadRecord*>(TlsGetValue(index));
    if (record == EndedMark()) {
        return;
    }
    TlsSetValue(index, EndedMark());
    if (record == nullptr) {
        return;
    }
    std::lock_guard lock(registry.mutex);
    registry.live.Remove(record);
    Retire(registry, record);
}
#endif

}  // namespace qarvex
