// The two paths of genkey, checked before a long generation by the platform layer's own
// resolution of them (platform::DescribeFilePair, the one that the library's file write uses:
// links followed to the entry to replace or create, anything but a regular file refused, the
// same file under two names refused), so that a refusal names its cause. The library decides
// anew when it writes.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace qarvex::cli {

// Fails (exit 1) with a one-line message naming the first path that cannot take a key file and
// why, or the two paths naming one file.
void CheckKeyPairPaths(std::string_view publicPath, std::string_view privatePath);

// The message for a path's fault ("" for none): "PATH (a link to TARGET) is a FIFO, not a file".
std::string PathFaultMessage(std::string_view given, const platform::PathReport& report);

}  // namespace qarvex::cli
