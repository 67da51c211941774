#include "platform/windows/wide_paths.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <utility>

namespace qarvex::platform::windows {
namespace {

// ~QX?????.TMP: a valid 8.3 name in capitals, which NTFS and FAT store as its own short name
// (no second name is generated that a target could spell), and which no program or person is
// likely to give a key file.
constexpr std::wstring_view kTemporaryPrefix = L"~QX";
// Five symbols from a 36-symbol alphabet give 36^5 = 60,466,176 possible names per folder.
constexpr std::size_t kTemporaryRandomCharacters = 5;
constexpr std::wstring_view kTemporarySuffix = L".TMP";
constexpr std::wstring_view kExtended = L"\\\\?\\";
constexpr std::wstring_view kExtendedUnc = L"\\\\?\\UNC\\";

// Folds only a to z, so any other character, such as a superscript digit, must match exactly. That
// suffices for the ASCII device names it is compared with.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               const auto upper = [](wchar_t c) {
                   return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
               };
               return upper(x) == upper(y);
           });
}

// Fills text from a Windows call that writes at most `size` characters and answers the length it
// wrote, or the size it needs (terminating zero included) when the buffer is too small, or 0 on
// failure; the buffer grows until the text fits.
template <class Call>
bool ReadGrowing(std::wstring& text, Call call) {
    // A returned length below the buffer size means the text fitted, since it excludes the zero.
    // Otherwise the buffer grows to length + 1, which is always larger than before, so even a call
    // that answers exactly the size makes progress. Example: 260 characters, the call answers 300,
    // the buffer grows to 301, the call answers 299, and the text is cut to 299.
    text.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = call(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) {
            return false;
        }
        if (length < text.size()) {
            text.resize(length);
            return true;
        }
        text.resize(length + 1);
    }
}

}  // namespace

bool WideFromAnsi(const char* text, std::wstring& wide) {
    const std::size_t bytes = std::char_traits<char>::length(text);
    // The upper limit keeps the byte count within the int that MultiByteToWideChar takes.
    if (bytes == 0 || bytes > 0x7FFFFFFF) {
        return false;
    }
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text,
                                           static_cast<int>(bytes), nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.assign(static_cast<std::size_t>(length), L'\0');
    // A zero inside the wide text would silently cut the path short at every later system call, so
    // it is refused.
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes),
                               wide.data(), length) == length &&
           wide.find(L'\0') == std::wstring::npos;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::size_t NameStart(std::wstring_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // "C:\keys\a.pem" gives 8, and "C:a.pem" gives 2 through the drive's colon. A colon
        // anywhere but index 1 is not a boundary.
        if (IsSeparator(path[i]) || (i == 1 && path[i] == L':')) {
            start = i + 1;
        }
    }
    return start;
}

bool IsDeviceName(std::wstring_view path) {
    return !DeviceNameIn(path).empty();
}

std::wstring DeviceNameIn(std::wstring_view path) {
    // Answers what follows the four-character prefix, or the whole path when nothing follows it.
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"//./") || path.starts_with(L"\\??\\")) {
        // The device namespace, and NT names.
        return std::wstring(path.size() > 4 ? path.substr(4) : path);
    }
    std::wstring_view name = path.substr(NameStart(path));
    // npos is the largest size_t, so min picks whichever of '.' and ':' comes first. Example: "nul
    // .pem" becomes "nul ", and then "nul" once the trailing space goes.
    name = name.substr(0, std::min(name.find(L'.'), name.find(L':')));
    while (!name.empty() && name.back() == L' ') {
        name.remove_suffix(1);
    }
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (EqualsIgnoringCase(name, device)) {
            return std::wstring(name);
        }
    }
    // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits ¹ ² ³ that Windows
    // counts among them.
    if (name.size() != 4 || !(EqualsIgnoringCase(name.substr(0, 3), L"COM") ||
                              EqualsIgnoringCase(name.substr(0, 3), L"LPT"))) {
        return {};
    }
    const wchar_t digit = name[3];
    const bool numbered = (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
                          digit == L'\u00B2' || digit == L'\u00B3';
    return numbered ? std::wstring(name) : std::wstring();
}

std::string AnsiFromWide(std::wstring_view wide) {
    if (wide.empty() || wide.size() > 0x7FFFFFFF) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::wstring DisplayedPath(const std::wstring& extended) {
    if (extended.starts_with(kExtendedUnc)) {
        return L"\\\\" + extended.substr(kExtendedUnc.size());
    }
    if (extended.starts_with(kExtended) && extended.size() >= kExtended.size() + 2 &&
        extended[kExtended.size() + 1] == L':') {
        return extended.substr(kExtended.size());
    }
    return extended;
}

bool ExtendedFullPath(const std::wstring& path, std::wstring& full) {
    if (path.starts_with(kExtended)) {
        full = path;  // already past the Win32 rules: taken as it is
        return true;
    }
    std::wstring buffer;
    if (!ReadGrowing(buffer, [&](wchar_t* data, DWORD size) {
            return GetFullPathNameW(path.c_str(), size, data, nullptr);
        })) {
        return false;
    }
    // "C:\a" becomes "\\?\C:\a", and "\\srv\share\a" becomes "\\?\UNC\srv\share\a".
    if (buffer.size() >= 3 && buffer[1] == L':' && buffer[2] == L'\\') {
        full = std::wstring(kExtended) + buffer;
        return true;
    }
    if (buffer.starts_with(L"\\\\") && !buffer.starts_with(L"\\\\.\\") &&
        !buffer.starts_with(L"\\\\?\\")) {
        full = std::wstring(kExtendedUnc) + buffer.substr(2);
        return true;
    }
    return false;  // a device (\\.\NUL) or a form with no volume
}

bool FinalPathOf(HANDLE file, std::wstring& path) {
    std::wstring buffer;
    if (!ReadGrowing(buffer, [&](wchar_t* data, DWORD size) {
            return GetFinalPathNameByHandleW(file, data, size,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        })) {
        return false;
    }
    if (!buffer.starts_with(kExtended)) {
        return ExtendedFullPath(buffer, path);
    }
    path = std::move(buffer);
    return true;
}

// Assumes an extended path: the first four characters are replaced whatever they are.
std::wstring NtNameOf(const std::wstring& extended) {
    return L"\\??\\" + extended.substr(kExtended.size());
}

std::wstring TemporaryNameBeside(std::wstring_view path) {
    // fetch_add gives every call in the process its own count, so two calls in one counter tick
    // still get different seeds.
    static std::atomic<std::uint32_t> counter{0};
    constexpr wchar_t kAlphabet[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                         (static_cast<std::uint64_t>(GetCurrentThreadId()) << 16) ^
                         counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull;
    seed ^= seed >> 31;
    std::wstring name(path.substr(0, NameStart(path)));
    name += kTemporaryPrefix;
    for (std::size_t i = 0; i < kTemporaryRandomCharacters; ++i) {
        // Takes base-36 digits of the seed, lowest first.
        name += kAlphabet[seed % 36];
        seed /= 36;
    }
    name += kTemporarySuffix;
    return name;
}

bool SamePathText(const std::wstring& a, const std::wstring& b) {
    // Lengths beyond int answer false rather than compare truncated text.
    return a.size() <= 0x7FFFFFFF && b.size() <= 0x7FFFFFFF &&
           CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring FoldedCase(const std::wstring& path) {
    std::wstring folded = path;
    if (!folded.empty() && folded.size() <= 0x7FFFFFFF) {
        const int length = static_cast<int>(folded.size());
        // Any result other than the full length keeps the path as it was given.
        if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.c_str(), length, folded.data(),
                         length) != length) {
            folded = path;
        }
    }
    return folded;
}

}  // namespace qarvex::platform::windows
