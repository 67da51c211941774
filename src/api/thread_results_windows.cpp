// The Windows part of the result slots (see thread_results.cpp): a thread finds its record through
// a TlsAlloc index, its end is told by DLL_THREAD_DETACH (dll_main.cpp), and FreeLibrary's
// release runs under the loader lock.
#if defined(_WIN32)

#include <atomic>
#include <mutex>
#include <new>

#include "api/thread_records.h"
#include "api/unload.h"

// kernel32's thread-local storage, declared here as dll_main.cpp declares the constants it
// needs: nothing above the platform layer includes the Windows headers.
extern "C" {
__declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
__declspec(dllimport) int __stdcall TlsFree(unsigned long index);
__declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
__declspec(dllimport) int __stdcall TlsSetValue(unsigned long index, void* value);
}

namespace qarvex {
namespace thread_results {
namespace {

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

}  // namespace

ByteString* Exchange(Registry& registry, std::size_t function, ByteString*& text) noexcept {
    const unsigned long index = registry.tlsIndex.load(std::memory_order_acquire);
    auto* record = index == kNoIndex ? nullptr : static_cast<ThreadRecord*>(TlsGetValue(index));
    if (record != nullptr && record != EndedMark()) {
        return record->texts[function].exchange(text, std::memory_order_acq_rel);
    }
    std::lock_guard lock(registry.mutex);
    bool left = false;
    ThreadRecord* const found = RecordForStore(registry, left);
    return StoreUnderMutex(registry, found, left, function, text);
}

}  // namespace thread_results

void ReleaseRetainedResults() noexcept {
    using namespace thread_results;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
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
}

void RetainedResultsThreadEnds() noexcept {
    using namespace thread_results;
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

}  // namespace qarvex

#endif
