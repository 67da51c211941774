// What unloading the library releases.
#pragma once

namespace qarvex {

// Wipes and releases the texts that the three retained slots hold; the slots stay usable.
void ReleaseRetainedResults() noexcept;

}  // namespace qarvex
