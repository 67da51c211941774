// The entry that a path names once its symbolic links are followed: the file to replace or
// create, in a folder held open. The library follows the links of the last part of a path
// itself, so that the link stays a link and the file it leads to is replaced; the kernel
// follows those in the folders on the way. The file writes and DescribeFilePair resolve a path
// with this one function, so that what a check says and what a write does cannot drift apart.
#ifndef QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H
#define QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H

#include <sys/stat.h>

#include <string>

#include "platform/platform.h"

namespace qarvex::platform::detail {

struct Target {
    PathReport report;     // fault None when the path can take a file
    std::string name;      // the entry's name in its folder
    int folder = -1;       // the entry's folder, open with O_PATH; the caller closes it
    bool exists = false;   // an entry (a regular file) is there now
    struct stat entry {};  // what it is, when it exists
};

// Follows the links at `path`, through chains and dangling links, as far as the kernel itself
// would with fs.protected_symlinks on, whatever the machine's setting: a link in a sticky
// folder that everyone may write (the system's shared temporary folder) is followed only when
// it belongs to this process's user or to the folder's owner, since any user could have
// planted it there. Then opens the final entry's folder and looks at the entry: anything but
// a regular file is refused. False with the fault in target.report, and errno set to its
// systemError.
bool OpenTarget(const char* path, Target& target);

// The folder part of a path with its final slash ("" for a bare name).
std::string FolderPart(const std::string& path);

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_LINK_RESOLUTION_H
