// Paths and names for the file writes. A host's path arrives as bytes in the ANSI code page; it
// is converted to UTF-16 once, and every later step works on the wide form: no byte of a
// double-byte character (0x5C is the second byte of many in code page 932) is ever read as a
// separator, and no character outside the code page is lost on the way back from the system.
// Resolved paths are kept in the \\?\ form, which the wide functions accept past MAX_PATH.
#ifndef QARVEX_PLATFORM_WINDOWS_WIDE_PATHS_H
#define QARVEX_PLATFORM_WINDOWS_WIDE_PATHS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/windows/windows_headers.h"

namespace qarvex::platform::windows {

// The host's bytes as UTF-16; false for bytes that are not text in the ANSI code page.
bool WideFromAnsi(const char* text, std::wstring& wide);

bool IsSeparator(wchar_t c);

// Where the last component of a path starts: after the last separator, or after a drive's
// colon ("C:key.pem").
std::size_t NameStart(std::wstring_view path);

// The names that Windows maps to devices in every folder, with any extension or trailing
// spaces (NUL, NUL.txt, "nul .pem", C:\keys\com1.pem), and the device namespace (\\.\).
bool IsDeviceName(std::wstring_view path);
// The device's name as the path spells it ("com1" in C:\keys\com1.pem), or "" for none.
std::wstring DeviceNameIn(std::wstring_view path);

// Wide text in the ANSI code page, for messages; characters outside it become '?'.
std::string AnsiFromWide(std::wstring_view wide);

// A \\?\ path as people write it: C:\..., \\server\share\...
std::wstring DisplayedPath(const std::wstring& extended);

// The absolute form of a path as Windows reads it (relative parts, "." and "..", trailing dots
// and spaces of a name, forward slashes), written \\?\C:\... or \\?\UNC\server\share\...
// False for anything that is not a path to a file on a volume or share.
bool ExtendedFullPath(const std::wstring& path, std::wstring& full);

// The final path of an open file or folder, links resolved, in the \\?\ form.
bool FinalPathOf(HANDLE file, std::wstring& path);

// The NT name of a path in the \\?\ form (\??\C:\...), as the native rename takes it.
std::wstring NtNameOf(const std::wstring& extended);

// A fresh random name for a temporary file in the folder of path: ~QX followed by five random
// capitals or digits, then .TMP. Not unique by itself: the file is created only where no entry of
// that name exists, and its maker compares it with the targets it writes.
std::wstring TemporaryNameBeside(std::wstring_view path);

// Whether two paths are equal as the file system compares names (case-insensitively).
bool SamePathText(const std::wstring& a, const std::wstring& b);

// The path in one case, so that the spellings of one name give one text.
std::wstring FoldedCase(const std::wstring& path);

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_WIDE_PATHS_H
