// What a file that replaces another takes over from it.
#ifndef QARVEX_PLATFORM_LINUX_FILE_ATTRIBUTES_H
#define QARVEX_PLATFORM_LINUX_FILE_ATTRIBUTES_H

#include <sys/stat.h>

namespace qarvex::platform::detail {

// Gives the file open at `fd` what the file `name` in `folder` (seen as `old`) has: its owner
// and group where this process may set them, its permission bits, and its POSIX access list,
// or none when it has none, where the file system keeps them. False when the permission bits
// or the access list cannot be carried over.
bool CarryOverAttributes(int fd, int folder, const char* name, const struct stat& old);

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_FILE_ATTRIBUTES_H
