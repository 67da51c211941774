#include "ops/rsa_ops.h"

namespace qarvex {

ByteString EncryptText(KeyHandle, ByteView) { return {}; }
ByteString DecryptText(KeyHandle, ByteView) { return {}; }
ByteString SignText(KeyHandle, ByteView) { return {}; }
std::int32_t VerifyText(KeyHandle, ByteView, ByteView) { return 0; }

}  // namespace qarvex
