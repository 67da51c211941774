// Why a genkey whose size and paths passed the checks still failed, from the platform's record
// of the write (platform::LastWriteFailure): the library itself answers only 1 or 0.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qarvex::cli {

// The cause as the end of one line ("cannot write b.pem: No space left on device; neither
// file was changed"), or "" when no write failed (the generation itself did).
std::string WriteFailureCause(const platform::WriteFailure& failure, std::string_view publicPath,
                              std::string_view privatePath);

}  // namespace qarvex::cli
