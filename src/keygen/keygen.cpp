#include "keygen/keygen.h"

namespace qarvex {

ByteString ExportKey(KeyHandle, ExportForm) { return {}; }
std::int32_t GenerateKeyPair(std::int32_t, const char*, const char*) { return 0; }

}  // namespace qarvex
