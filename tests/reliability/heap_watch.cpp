/*
 * Replaces malloc, calloc, free and realloc so that, between Start and Stop, every block handed
 * out is listed as live, and every block freed is searched for the registered needles and copied
 * whole into a fixed archive before the C library takes it back. Tests call Reset, add needles,
 * call Start, run code, call Stop and then ask how many live or freed blocks held a needle, or
 * whether some bytes reached the archive. Track marks blocks that must be both allocated and freed
 * inside the watch. All state sits in static arrays behind one spin lock.
 */
#include "heap_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstring>

extern "C" {
// The C library's own allocator entry points, called beneath the hooks so the replacements do not
// recurse into themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void __libc_free(void* block);
}

namespace qarvex::reliability::heap {
namespace {

// Needles longer than this are cut to their first 64 bytes, so a 100-byte needle matches any block
// that holds its first 64.
constexpr std::size_t kMaxNeedleSize = 64;
constexpr std::size_t kMaxLiveBlocks = 1 << 16;
constexpr std::size_t kArchiveSize = 32 << 20;
constexpr std::size_t kMaxArchived = 1 << 18;

struct Tracked {
    const void* block;
    bool allocated;  // allocated through malloc during the watch, still held when tracked
    bool released;   // released (and searched) during the watch
};

struct Needle {
    std::uint8_t bytes[kMaxNeedleSize];
    std::size_t size;
    int releasedHits;
};

// Plain zero-initialised storage: the allocator runs before any constructor does.
std::atomic_flag lock = ATOMIC_FLAG_INIT;
bool watching = false;
Needle needles[kMaxNeedles];
int needleCount = 0;
void* liveBlocks[kMaxLiveBlocks];
std::size_t liveCount = 0;
std::uint8_t archive[kArchiveSize];
std::size_t archiveUsed = 0;
// Offsets into archive: blocks of usable size 24 then 40 give ends 24 and 64, so the second block
// is archive[24..64).
std::size_t archivedEnds[kMaxArchived];  // end offset of each kept block
std::size_t archivedCount = 0;
bool archiveFull = false;
Tracked tracked[kMaxTracked];
int trackedCount = 0;
bool trackedOverflow = false;

// Spins on the flag instead of taking a mutex. Nothing under it may allocate or free, because the
// hooks would take the same flag and the thread would spin on itself.
class Guard {
  public:
    Guard() noexcept {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { lock.clear(std::memory_order_release); }
};

// Searches the whole usable size, which can exceed the size requested, so bytes in the block's
// slack also count.
bool Holds(const void* block, const Needle& needle) noexcept {
    return memmem(block, malloc_usable_size(const_cast<void*>(block)), needle.bytes, needle.size) !=
           nullptr;
}

void Remember(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    Guard guard;
    // Past kMaxLiveBlocks, further blocks are not listed, so LiveHits and Track cannot see them.
    if (watching && liveCount < kMaxLiveBlocks) {
        liveBlocks[liveCount++] = block;
    }
}

void Inspect(void* block) noexcept {
    Guard guard;
    if (!watching) {
        return;
    }
    for (int i = 0; i < needleCount; ++i) {
        needles[i].releasedHits += Holds(block, needles[i]);
    }
    const std::size_t size = malloc_usable_size(block);
    // A block that does not fit sets archiveFull for good, even if smaller blocks fit later;
    // KeptEveryReleasedBlock reports this.
    if (archiveUsed + size <= kArchiveSize && archivedCount < kMaxArchived) {
        std::memcpy(archive + archiveUsed, block, size);
        archiveUsed += size;
        archivedEnds[archivedCount++] = archiveUsed;
    } else {
        archiveFull = true;
    }
    for (std::size_t i = 0; i < liveCount; ++i) {
        if (liveBlocks[i] == block) {
            // Moves the last entry into the gap, so liveBlocks keeps no order.
            liveBlocks[i] = liveBlocks[--liveCount];
            break;
        }
    }
    for (int i = 0; i < trackedCount; ++i) {
        // Only entries seen as allocated under the watch are marked, so a block tracked before it
        // was handed out never counts as released.
        if (tracked[i].block == block && tracked[i].allocated) {
            tracked[i].released = true;
        }
    }
}

}  // namespace

void Reset() {
    Guard guard;
    watching = false;
    needleCount = 0;
    liveCount = 0;
    archiveUsed = 0;
    archivedCount = 0;
    archiveFull = false;
    trackedCount = 0;
    trackedOverflow = false;
}

int AddNeedle(std::span<const std::uint8_t> bytes) {
    Guard guard;
    Needle& needle = needles[needleCount];
    needle.size = bytes.size() < kMaxNeedleSize ? bytes.size() : kMaxNeedleSize;
    std::memcpy(needle.bytes, bytes.data(), needle.size);
    needle.releasedHits = 0;
    return needleCount++;
}

void Start() {
    Guard guard;
    watching = true;
}

void Stop() {
    Guard guard;
    watching = false;
}

int ReleasedHits(int needle) {
    Guard guard;
    return needles[needle].releasedHits;
}

int LiveHits(int needle) {
    Guard guard;
    int hits = 0;
    for (std::size_t i = 0; i < liveCount; ++i) {
        hits += Holds(liveBlocks[i], needles[needle]);
    }
    return hits;
}

const void* FirstLiveBlockWith(int needle) {
    Guard guard;
    for (std::size_t i = 0; i < liveCount; ++i) {
        if (Holds(liveBlocks[i], needles[needle])) {
            return liveBlocks[i];
        }
    }
    return nullptr;
}

int ReleasedCopiesWith(std::span<const std::uint8_t> bytes) {
    Guard guard;
    int hits = 0;
    std::size_t start = 0;
    // Each archived block is searched on its own, so a match split across two neighbouring blocks
    // is not counted. Unlike needles, these bytes are not cut to 64.
    for (std::size_t i = 0; i < archivedCount; ++i) {
        hits +=
            memmem(archive + start, archivedEnds[i] - start, bytes.data(), bytes.size()) != nullptr;
        start = archivedEnds[i];
    }
    return hits;
}

bool KeptEveryReleasedBlock() {
    Guard guard;
    return !archiveFull;
}

void Track(const void* block) {
    Guard guard;
    if (trackedCount == kMaxTracked) {
        trackedOverflow = true;
        return;
    }
    bool allocated = false;
    for (std::size_t i = 0; i < liveCount; ++i) {
        allocated = allocated || liveBlocks[i] == block;
    }
    // A block tracked while not watching is stored as not allocated, which makes
    // SawEveryTrackedBlock answer false.
    tracked[trackedCount++] = {block, allocated && watching, false};
}

bool SawEveryTrackedBlock() {
    Guard guard;
    // An empty list answers false, so a test cannot pass by tracking nothing.
    bool all = trackedCount > 0 && !trackedOverflow;
    for (int i = 0; i < trackedCount; ++i) {
        all = all && tracked[i].allocated && tracked[i].released;
    }
    return all;
}

}  // namespace qarvex::reliability::heap

// The replacements: the C library's own allocator underneath, the watch around it.
extern "C" {

void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    qarvex::reliability::heap::Remember(block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    qarvex::reliability::heap::Remember(block);
    return block;
}

void free(void* block) {
    if (block != nullptr) {
        qarvex::reliability::heap::Inspect(block);
    }
    __libc_free(block);
}

// Always moves, so that the old block passes through free() and is inspected.
void* realloc(void* block, std::size_t size) {
    if (block == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // Goes through the replacement malloc so the new block is listed as live. The copy takes at
    // most the old usable size.
    void* moved = malloc(size);
    if (moved == nullptr) {
        return nullptr;
    }
    const std::size_t old = malloc_usable_size(block);
    std::memcpy(moved, block, old < size ? old : size);
    free(block);
    return moved;
}

}  // extern "C"
