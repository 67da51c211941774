/*
 * Injects file system faults into the probe by rewriting the executable's own kernel32 import
 * slots for hard links, renames, rename-by-handle and flushes, so the platform layer calls the
 * wrappers here instead. Install parses the word list into the globals below and only then patches
 * the slots, keeping what each slot held in the real* pointers. Each wrapper either fails with a
 * chosen error or forwards to its saved function, and SyncedFolders then reports the folders seen
 * flushed.
 */
#include "file_faults.h"

#include "import_slots.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

namespace file_faults {
namespace {

// A window of renames onto one target that fail: with public=2-3, renames 1 and 4 on pass while 2
// and 3 fail; with public=2, every rename from the second on fails.
struct Range {
    unsigned from = 0;  // 0: no fault
    unsigned to = 0;    // 0: without end
    // Renames onto this target so far, those outside the window included.
    unsigned seen = 0;
};

bool noLinks = false;
Range publicRenames;
Range privateRenames;
std::wstring publicName;
std::wstring privateName;
std::string publicPath;
unsigned publicMissing = 0;
// Armed by in=DIR; the first rename of any file disarms it and moves the current folder up one
// level.
bool leaveFolderAtRename = false;
std::vector<std::string> synced;

using CreateHardLinkWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES);
using MoveFileExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using SetFileInformationByHandleFn = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID,
                                                   DWORD);
using FlushFileBuffersFn = BOOL(WINAPI*)(HANDLE);

// Filled by Replace with what each slot held before; each wrapper forwards to its own one.
CreateHardLinkWFn realCreateHardLink = nullptr;
MoveFileExWFn realMoveFileEx = nullptr;
SetFileInformationByHandleFn realSetFileInformation = nullptr;
FlushFileBuffersFn realFlushFileBuffers = nullptr;

// The last component of a path, without the separators.
std::wstring_view LastName(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Lengths must match first, then an ordinal comparison ignoring case, so "Key.PUB" matches
// "key.pub".
bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Counts a rename onto `to`; true when it is to fail.
bool RenameFails(std::wstring_view to) {
    // Runs before the target is matched, so the folder moves at the first rename whatever its
    // target.
    if (leaveFolderAtRename) {
        leaveFolderAtRename = false;
        SetCurrentDirectoryA("..");
    }
    Range* range = nullptr;
    if (SameName(LastName(to), publicName)) {
        range = &publicRenames;
    } else if (SameName(LastName(to), privateName)) {
        range = &privateRenames;
    }
    if (range == nullptr) {
        return false;
    }
    // Raised before the window check, so the first rename onto a target counts as 1.
    ++range->seen;
    return range->from != 0 && range->seen >= range->from &&
           (range->to == 0 || range->seen <= range->to);
}

BOOL WINAPI FaultyCreateHardLink(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    if (noLinks) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    return realCreateHardLink(link, existing, security);
}

BOOL WINAPI FaultyMoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
    // A call without a target is passed on uncounted.
    if (to != nullptr && RenameFails(to)) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return realMoveFileEx(from, to, flags);
}

BOOL WINAPI FaultySetFileInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                     DWORD size) {
    if (kind == FileRenameInfo && size >= sizeof(FILE_RENAME_INFO)) {
        FILE_RENAME_INFO header{};
        // Only the fields before FileName are copied, to read FileNameLength, which is in bytes: a
        // seven-letter name gives 14, hence 7 characters in the view.
        std::memcpy(&header, info, offsetof(FILE_RENAME_INFO, FileName));
        const auto* name = reinterpret_cast<const wchar_t*>(static_cast<const std::uint8_t*>(info) +
                                                            offsetof(FILE_RENAME_INFO, FileName));
        if (RenameFails(std::wstring_view(name, header.FileNameLength / sizeof(wchar_t)))) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
    }
    return realSetFileInformation(file, kind, info, size);
}

BOOL WINAPI RecordingFlushFileBuffers(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    char path[4096];
    if (GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Only folders are recorded; a result not below the buffer's 4096 bytes, or 0 on failure,
        // records "?". The flush is forwarded either way.
        const DWORD length = GetFinalPathNameByHandleA(file, path, sizeof path, 0);
        synced.emplace_back(length > 0 && length < sizeof path ? path : "?");
    }
    return realFlushFileBuffers(file);
}

// Replaces the executable's import of `function` from `dll` with `replacement`.
template <class Function>
bool Replace(const char* dll, const char* function, Function replacement, Function& original) {
    // GetModuleHandleW(nullptr) is the executable, so only calls through its own import table are
    // diverted.
    if (ReplaceImport(GetModuleHandleW(nullptr), dll, function, replacement, original)) {
        return true;
    }
    std::fprintf(stderr, "qarvex_file_probe: no import of %s from %s\n", function, dll);
    return false;
}

bool ParseRange(const char* text, Range& range) {
    char* end = nullptr;
    // "3" gives from 3 and to 0, "3-5" gives 3 and 5; "0" or trailing text such as "3x" is
    // refused.
    range.from = static_cast<unsigned>(std::strtoul(text, &end, 10));
    if (*end == '-') {
        range.to = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
    }
    return range.from != 0 && *end == '\0';
}

std::wstring WideName(const char* path) {
    // Converts with the ANSI code page; the count includes the terminator, hence length - 1, and a
    // failed conversion gives an empty name.
    std::wstring wide(MAX_PATH * 4, L'\0');
    const int length =
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return std::wstring(LastName(wide));
}

}  // namespace

bool Install(const char* list, const char* publicTarget, const char* privateTarget) {
    publicPath = publicTarget;
    publicName = WideName(publicTarget);
    privateName = WideName(privateTarget);
    std::string words = list;
    for (char* word = std::strtok(words.data(), ","); word != nullptr;
         word = std::strtok(nullptr, ",")) {
        // The first unknown word ends Install before any slot is patched; in= counts as known only
        // when the folder can be entered.
        bool known = std::strcmp(word, "none") == 0;
        if (std::strcmp(word, "nolinks") == 0) {
            known = noLinks = true;
        } else if (std::strncmp(word, "public=", 7) == 0) {
            known = ParseRange(word + 7, publicRenames);
        } else if (std::strncmp(word, "private=", 8) == 0) {
            known = ParseRange(word + 8, privateRenames);
        } else if (std::strncmp(word, "in=", 3) == 0) {
            known = leaveFolderAtRename = SetCurrentDirectoryA(word + 3) != FALSE;
        }
        if (!known) {
            std::fprintf(stderr, "qarvex_file_probe: unknown fault %s\n", word);
            return false;
        }
    }
    // The chain stops at the first import not found; slots replaced before it stay replaced.
    return Replace("kernel32.dll", "CreateHardLinkW", &FaultyCreateHardLink, realCreateHardLink) &&
           Replace("kernel32.dll", "MoveFileExW", &FaultyMoveFileEx, realMoveFileEx) &&
           Replace("kernel32.dll", "SetFileInformationByHandle", &FaultySetFileInformation,
                   realSetFileInformation) &&
           Replace("kernel32.dll", "FlushFileBuffers", &RecordingFlushFileBuffers,
                   realFlushFileBuffers);
}

unsigned PublicMissingAtRenames() {
    return publicMissing;
}

const std::vector<std::string>& SyncedFolders() {
    return synced;
}

}  // namespace file_faults
