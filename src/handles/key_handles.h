// Key handle records: the 32-bit values that hosts hold for imported and generated keys.
// A handle is issued by a registry of live records and is never an address; every value the
// registry did not issue, or issued and saw freed, is refused without touching memory.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qarvex {

using KeyHandle = std::uint32_t;

// Takes ownership of both platform handles in every case. 0 when no record could be made
// (both handles are then released).
KeyHandle CreateKeyHandle(platform::ProviderHandle provider, platform::KeyRef key) noexcept;

// True when the handle is a live record whose key and provider context are both live.
// On false both outputs are 0.
bool LookupKeyHandle(KeyHandle handle, platform::ProviderHandle& provider,
                     platform::KeyRef& key) noexcept;

// Releases the record, its key and its provider context. 1 when the key or the context was
// released, else 0. Of two threads freeing the same handle, exactly one gets 1.
std::int32_t FreeKeyHandle(KeyHandle handle) noexcept;

}  // namespace qarvex
