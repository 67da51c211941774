// Renames and deletes of files that another program may hold open for a moment. Scanners,
// the search indexer, sync clients and editors open files briefly; while a file is open without
// delete sharing, renaming over it or deleting it fails with ERROR_SHARING_VIOLATION or
// ERROR_ACCESS_DENIED. Each operation here tries again on those two errors, in growing steps,
// for about a second in all, and then reports the failure.
#ifndef QARVEX_PLATFORM_WINDOWS_HELD_FILES_H
#define QARVEX_PLATFORM_WINDOWS_HELD_FILES_H

#include <string>
#include <type_traits>

#include "platform/windows/windows_headers.h"

namespace qarvex::platform::windows {

// Runs `operation` (true on success, the reason in GetLastError otherwise) until it succeeds,
// fails for another reason, or the time is up; the last error stays set on failure.
bool RetryWhileHeld(bool (*operation)(void*), void* context);

template <class Operation>
bool RetryWhileHeld(Operation&& operation) {
    using Callable = std::remove_reference_t<Operation>;
    return RetryWhileHeld([](void* context) { return (*static_cast<Callable*>(context))(); },
                          &operation);
}

// Renames `from` to `to` (both in the \\?\ form), over an existing `to` when `replace`.
bool MovePath(const std::wstring& from, const std::wstring& to, bool replace);

bool DeletePath(const std::wstring& path);

// Renames the file open as `file` (with DELETE access) to `to`, over an existing `to` when
// `replace`. Through the handle, whatever access list the file has been given.
bool RenameOpenFile(HANDLE file, const std::wstring& to, bool replace);

// Marks the file open as `file` (with DELETE access) for deletion; it goes when the handle is
// closed.
bool DeleteOpenFile(HANDLE file);

// Waits until no other program holds the file at `path` open without delete sharing, so that
// a rename over it can succeed; true at once when there is no such file.
bool WaitUntilReplaceable(const std::wstring& path);

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_HELD_FILES_H
