// The two paths of genkey, checked before a long generation the way the library's file write
// will resolve them (links followed to the entry to replace or create, anything but a regular
// file refused, the same file under two names refused), so that a refusal names its cause.
// The checks only ever refuse what the library would refuse too; the library decides anew
// when it writes.
#pragma once

#include <string_view>

namespace qarvex::cli {

// Fails (exit 1) with a one-line message naming the first path that cannot take a key file and
// why, or the two paths naming one file.
void CheckKeyPairPaths(std::string_view publicPath, std::string_view privatePath);

}  // namespace qarvex::cli
