// The registry of the per-thread result slots, shared by thread_results.cpp (the calls and
// what every platform does alike) and the operating system's part, thread_results_linux.cpp or
// thread_results_windows.cpp (how a thread finds its record, how its end is seen, the unload).
// thread_results.cpp tells how they work together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/byte_string.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/types.h>
#endif

namespace qarvex::thread_results {

constexpr std::size_t kFunctions = 3;
#if defined(_WIN32)
constexpr unsigned long kNoIndex = 0xFFFFFFFFul;  // TLS_OUT_OF_INDEXES
#endif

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
    // Set when the library is loaded, before any call; the handlers live as long as the
    // library is mapped.
    bool forkHandlersSet = false;
#endif
};

// The registry, built on first use and never destroyed.
Registry& TheRegistry() noexcept;

// Wipes and releases the record's texts.
void ReleaseTexts(ThreadRecord* record) noexcept;
// Under the mutex: a record whose thread has ended joins the left list, or is freed when it
// holds nothing.
void Retire(Registry& registry, ThreadRecord* record) noexcept;
// Under the mutex: releases the left list and its texts.
void ReleaseLeftRecords(Registry& registry) noexcept;

// Under the mutex, the slow path's end on every platform: puts text into the slot of function
// of the record the platform found or made (on the left list when left), and returns what the
// slot held; with no record (no memory), releases text and sets it to null.
ByteString* StoreUnderMutex(Registry& registry, ThreadRecord* record, bool left,
                            std::size_t function, ByteString*& text) noexcept;

// The operating system's part. Puts text into the calling thread's slot of function and returns
// what the slot held; when the thread can have no slot (no memory), releases text and sets it
// to null.
ByteString* Exchange(Registry& registry, std::size_t function, ByteString*& text) noexcept;

}  // namespace qarvex::thread_results
