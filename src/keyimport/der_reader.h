// The DER element reader that both key imports walk their structures with.
#pragma once

#include <cstdint>

#include "common/byte_string.h"

namespace qarvex {

// A bounds-checked walk over a read-only view of DER bytes. Each Next() reads one element and
// moves past it; the views it hands out point into the walked bytes, which must outlive them.
// A failed read leaves nothing to walk, so a caller can keep reading and simply sees empty
// contents from then on.
class DerReader {
  public:
    explicit DerReader(ByteView input) noexcept : rest_(input) {}

    // The content of the next element, or an empty view when it cannot be read. An element
    // whose length is 0 also gives an empty view; Rest() tells the two apart when it matters.
    ByteView Next() noexcept;

    // The bytes behind the last element read (all of the input before the first read).
    ByteView Rest() const noexcept { return rest_; }
    bool AtEnd() const noexcept { return rest_.empty(); }

  private:
    ByteView rest_;
};

// The content of the first element of input; rest receives what follows it. Accepts the tags
// 0x00 to 0x06 and 0x30, and lengths in the short, 0x81 and 0x82 forms. On failure both the
// result and rest are empty.
ByteString ReadDerElement(ByteView input, ByteString& rest);

// The bytes without their first byte when that byte is 0x00.
ByteString StripLeadingZero(ByteView bytes);
// The same as a view into bytes.
ByteView StripLeadingZeroView(ByteView bytes) noexcept;

// The low 32 bits of an INTEGER's content read as an unsigned big-endian number.
std::uint32_t DerIntegerToUint32(ByteView content);

// True when the INTEGER's content holds at most four bytes once its leading zero bytes are set
// aside, so that DerIntegerToUint32 gives its exact value.
bool DerIntegerFitsUint32(ByteView content) noexcept;

}  // namespace qarvex
