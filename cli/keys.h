// Key files as the commands use them: read, recognised, diagnosed and imported into a handle
// that is freed when the command ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "qarvex.h"

namespace qarvex::cli {

class Key {
  public:
    Key(KeyHandle handle, std::size_t modulusBits) : handle_(handle), bits_(modulusBits) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { rsa_Free(handle_); }

    KeyHandle handle() const { return handle_; }
    std::size_t bits() const { return bits_; }
    std::size_t bytes() const { return (bits_ + 7) / 8; }

  private:
    KeyHandle handle_;
    std::size_t bits_;
};

// A public key from a file ("-" is standard input); a private key file serves by its public half.
Key LoadPublicKey(std::string_view path);

// A private key from a file ("-" is standard input).
Key LoadPrivateKey(std::string_view path);

}  // namespace qarvex::cli
