// The entry that a path names once its symbolic links are followed: the file to replace or
// create. The library follows the links of the last part of a path itself, so that the link
// stays a link and the file it leads to is replaced; the kernel follows those in the folders
// on the way.
#ifndef QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H
#define QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H

#include <string>

namespace qarvex::platform::detail {

// Follows the links at `path` into `resolved`, through chains and dangling links, as far as
// the kernel itself would with fs.protected_symlinks on, whatever the machine's setting: a
// link in a sticky folder that everyone may write (the system's shared temporary folder) is
// followed only when it belongs to this process's user or to the folder's owner, since any
// user could have planted it there. False when a link is refused, a chain is longer than the
// kernel follows, or the path cannot name a file (empty, or ending in '/').
bool ResolveLinks(const char* path, std::string& resolved);

// The folder part of a path with its final slash ("" for a bare name).
std::string FolderPart(const std::string& path);

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H
