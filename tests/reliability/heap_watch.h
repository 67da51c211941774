// A watch on the process heap for the secrets tests. The program that links heap_watch.cpp
// replaces malloc and free; while a watch runs, every block released is searched for the
// needles before it goes back to the allocator, and every block allocated is remembered until
// it is released, so that what is still held at the end can be searched as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qarvex::reliability::heap {

constexpr int kMaxNeedles = 16;
constexpr int kMaxTracked = 16;

// Forgets the needles and every count, and stops watching.
void Reset();
// Adds a byte pattern to look for; returns its number.
int AddNeedle(std::span<const std::uint8_t> bytes);
void Start();
void Stop();
// Blocks released during the watch that still held the needle.
int ReleasedHits(int needle);
// Blocks allocated during the watch, not yet released, that hold the needle.
int LiveHits(int needle);
// The start of the first such live block, or null.
const void* FirstLiveBlockWith(int needle);
// Blocks released during the watch are also kept, up to a few megabytes, so that patterns
// known only afterwards can be looked for. The number of kept blocks that hold the bytes, and
// whether every released block could be kept.
int ReleasedCopiesWith(std::span<const std::uint8_t> bytes);
bool KeptEveryReleasedBlock();

// The watch's proof that it saw what a test did. A test names each block it allocated during
// the watch and expects released before the watch stops; the watch says whether it saw every
// one of them allocated through the watched malloc and then released (and searched). A compiler
// may remove an allocation whose bytes are never read, or the stores into a buffer that is only
// freed; an allocator may bypass malloc: either way the watch would see nothing and every search
// would find nothing. Handing the block's address to Track, after its bytes are written, also
// makes the allocation and those stores observable, so the compiler keeps them.
void Track(const void* block);
bool SawEveryTrackedBlock();

}  // namespace qarvex::reliability::heap
