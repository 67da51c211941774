/*
 * Retries renames and deletes of files that other programs hold open for a moment. Each public
 * operation wraps its Win32 call in a lambda, which the header's template turns into a function
 * pointer and context for RetryWhileHeld. That loop runs the call up to eight times, pausing 10 to
 * 370 ms between tries, a thousand milliseconds in all. It stops early on success or on any error
 * other than a sharing violation or access denied.
 */
#include "platform/windows/held_files.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/windows/wide_paths.h"

namespace qarvex::platform::windows {
namespace {

// The pauses between attempts, in milliseconds: about a second in all.
constexpr DWORD kPauses[] = {10, 20, 40, 80, 160, 320, 370};

bool HeldByAnother(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

}  // namespace

bool RetryWhileHeld(bool (*operation)(void*), void* context) {
    for (const DWORD pause : kPauses) {
        if (operation(context)) {
            return true;
        }
        if (!HeldByAnother(GetLastError())) {
            return false;
        }
        Sleep(pause);
    }
    return operation(context);
}

bool MovePath(const std::wstring& from, const std::wstring& to, bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return RetryWhileHeld([&] { return MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE; });
}

bool DeletePath(const std::wstring& path) {
    return RetryWhileHeld([&] {
        // A file that is already absent counts as deleted.
        return DeleteFileW(path.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
    });
}

bool RenameOpenFile(HANDLE file, const std::wstring& to, bool replace) {
    // The native rename takes an NT name; FILE_RENAME_INFO ends in the name's characters.
    const std::wstring name = NtNameOf(to);
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    // The name's byte length must fit the 16-bit length of an NT name; for example, 32768
    // characters, which are 65536 bytes, are refused.
    if (nameBytes > 0xFFFF) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The struct already holds one character of FileName, so the zero-filled buffer keeps a spare
    // zero after the copied name.
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
    FILE_RENAME_INFO info{};
    info.ReplaceIfExists = replace ? TRUE : FALSE;
    info.RootDirectory = nullptr;
    info.FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(buffer.data(), &info, offsetof(FILE_RENAME_INFO, FileName));
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.c_str(), nameBytes);
    return RetryWhileHeld([&] {
        return SetFileInformationByHandle(file, FileRenameInfo, buffer.data(),
                                          static_cast<DWORD>(buffer.size())) != FALSE;
    });
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return RetryWhileHeld([&] {
        return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                          sizeof disposition) != FALSE;
    });
}

bool WaitUntilReplaceable(const std::wstring& path) {
    return RetryWhileHeld([&] {
        // Opening with DELETE access and full sharing fails while another handle lacks delete
        // sharing; the handle is only a probe and is closed at once, and backup semantics let a
        // directory open too.
        const HANDLE file = CreateFileW(
            path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        }
        CloseHandle(file);
        return true;
    });
}

}  // namespace qarvex::platform::windows
