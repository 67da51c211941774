// The length-prefixed fields of SSH's binary encoding (RFC 4251 section 5): uint32, string,
// mpint. Used for OpenSSH key files and blobs and for PuTTY's key blobs.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_string.h"

namespace qarvex::cli {

class SshReader {
  public:
    explicit SshReader(ByteView bytes) : rest_(bytes) {}

    // A string field as a view into the bytes read; nothing is copied.
    bool Field(ByteView& out) {
        std::uint32_t length = 0;
        if (!Uint32(length) || length > rest_.size()) {
            return false;
        }
        out = rest_.first(length);
        rest_ = rest_.subspan(length);
        return true;
    }
    bool String(std::string& out) {
        ByteView field;
        if (!Field(field)) {
            return false;
        }
        out.assign(AsText(field));
        return true;
    }
    // A non-negative mpint's magnitude; false for a negative one (its top bit set).
    bool PositiveMpint(ByteView& out) {
        return Field(out) && (out.empty() || (out[0] & 0x80) == 0);
    }
    bool Uint32(std::uint32_t& out) {
        if (rest_.size() < 4) {
            return false;
        }
        out = std::uint32_t{rest_[0]} << 24 | std::uint32_t{rest_[1]} << 16 |
              std::uint32_t{rest_[2]} << 8 | rest_[3];
        rest_ = rest_.subspan(4);
        return true;
    }
    bool Skip(std::size_t count) {
        if (rest_.size() < count) {
            return false;
        }
        rest_ = rest_.subspan(count);
        return true;
    }
    ByteView rest() const { return rest_; }

  private:
    ByteView rest_;
};

}  // namespace qarvex::cli
