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
//
// This file holds what every platform does alike; thread_results_linux.cpp and
// thread_results_windows.cpp the rest.
#include "api/thread_results.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "api/thread_records.h"

namespace qarvex {
namespace thread_results {

// Built in static storage on first use and never destroyed, so that a host's exit handlers and
// static destructors may call the functions whatever the order of exit.
Registry& TheRegistry() noexcept {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const registry = new (storage) Registry;
    return *registry;
}

namespace {

void ReleaseText(std::atomic<ByteString*>& slot) noexcept {
    delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

void ReleaseTexts(ThreadRecord* record) noexcept {
    for (auto& slot : record->texts) {
        ReleaseText(slot);
    }
}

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

ByteString* StoreUnderMutex(Registry& registry, ThreadRecord* record, bool left,
                            std::size_t function, ByteString*& text) noexcept {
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

namespace {

// A call of the function found left texts of it: they are released, and records left empty
// are freed.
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

}  // namespace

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

}  // namespace thread_results

namespace {

constexpr char kEmptyText[] = "";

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
    using namespace thread_results;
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

}  // namespace qarvex
