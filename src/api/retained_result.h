// The process-wide slot in which a text-returning export keeps its last result.
#pragma once

#include <atomic>

#include "common/byte_string.h"

namespace qarvex {

class RetainedResult {
  public:
    RetainedResult() = default;
    RetainedResult(const RetainedResult&) = delete;
    RetainedResult& operator=(const RetainedResult&) = delete;
    ~RetainedResult() { Release(); }

    // Stores text (plus a terminator) in place of the previous result, which is wiped and
    // released, and returns the stored copy. Replacement is atomic, so concurrent calls never
    // corrupt the slot; a host still serialises them to keep the returned pointers valid.
    // Never fails: when no memory is left the slot holds the static empty text.
    const char* Replace(ByteString&& text) noexcept;

    // Releases the held text (at unload).
    void Release() noexcept;

  private:
    std::atomic<ByteString*> text_{nullptr};
};

}  // namespace qarvex
