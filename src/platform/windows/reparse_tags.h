// Which reparse points a file write takes for the file itself. A reparse point on a file is
// either a link to somewhere else (a symbolic link, a mount point, an app execution alias), which
// the write follows only where it resolved it itself, or a way the file keeps its own content:
// a cloud file's placeholder (OneDrive and every other sync engine of the cloud files API), a
// deduplicated file, a file compressed by the Windows overlay filter (compact.exe, WIMBoot).
// Renaming a new file over the latter replaces the file as any other; a tag not known here is
// taken for a link.
#ifndef QARVEX_PLATFORM_WINDOWS_REPARSE_TAGS_H
#define QARVEX_PLATFORM_WINDOWS_REPARSE_TAGS_H

#include "platform/windows/windows_headers.h"

namespace qarvex::platform::windows {

inline bool IsFilesOwnStorage(DWORD tag) {
    constexpr DWORD kCloud = 0x9000001A;          // IO_REPARSE_TAG_CLOUD, and CLOUD_1 to CLOUD_F
    constexpr DWORD kCloudVariants = 0x0000F000;  // the nibble that numbers CLOUD_1 to CLOUD_F
    constexpr DWORD kDedup = 0x80000013;          // IO_REPARSE_TAG_DEDUP
    constexpr DWORD kOverlay = 0x80000017;        // IO_REPARSE_TAG_WOF
    return (tag & ~kCloudVariants) == kCloud || tag == kDedup || tag == kOverlay;
}

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_REPARSE_TAGS_H
