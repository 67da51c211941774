// The whole-file writes over kernel32: the order of platform/staged_writes.h over the staged
// file of platform/windows/staged_file.h.
#include "platform/platform.h"
#include "platform/staged_writes.h"
#include "platform/windows/staged_file.h"

namespace qarvex::platform {

bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    return detail::WriteWholeFileWith<windows::StagedFile>(path, content, access);
}

bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept {
    return detail::WriteFilePairWith<windows::StagedFile>(first, second);
}

}  // namespace qarvex::platform
