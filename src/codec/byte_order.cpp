#include "codec/byte_order.h"

namespace qarvex {

ByteString ReverseBytes(ByteView bytes) {
    return ByteString(bytes.rbegin(), bytes.rend());
}

}  // namespace qarvex
