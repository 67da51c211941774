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

}  // namespace qarvex::reliability::heap
