// The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return: three slots for each thread.
//
// A text stays valid until the same thread calls the same function again, or until the
// library is unloaded; calls on other threads never touch it. When a thread ends its texts are
// not released at once but become "left texts" of their function, valid until the next call of
// that function on any thread (which releases them all) or until unload. Every text is wiped
// when it is released.
#pragma once

#include <cstddef>

#include "common/byte_string.h"

namespace qarvex {

enum class TextFunction : std::size_t { Encrypt = 0, Decrypt = 1, Sign = 2 };

// Stores text (plus a terminator) as the calling thread's result of function, in place of its
// previous one, which is wiped and released, and returns the stored copy. Releases the left
// texts of the function first. Never fails: when no memory is left (for the copy or for the
// thread's slots) the result is the static empty text, and the previous one is released all
// the same.
const char* RetainResult(TextFunction function, ByteString&& text) noexcept;

}  // namespace qarvex
