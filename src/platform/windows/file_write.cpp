// The whole-file writes over kernel32: the order of platform/staged_writes.h over the staged
// file of platform/windows/staged_file.h, and the record of the last failure with the system's
// codes and texts of Windows.
#include "platform/platform.h"
#include "platform/staged_writes.h"
#include "platform/windows/staged_file.h"
#include "platform/windows/windows_headers.h"

namespace qarvex::platform {

namespace detail {

// Reads the calling thread's last-error value, so it has to run right after the failing kernel32
// call and before any other call that may reset it.
std::uint32_t LastSystemError() noexcept {
    return GetLastError();
}

}  // namespace detail

// Both whole-file writes run the shared order of platform/staged_writes.h, with the Windows staged
// file as the file type.
bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    return detail::WriteWholeFileWith<windows::StagedFile>(path, content, access);
}

bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept {
    return detail::WriteFilePairWith<windows::StagedFile>(first, second);
}

// When the first path does not resolve, the second report and sameFile keep their defaults; the
// two entries are compared only when both paths resolve.
FilePairReport DescribeFilePair(const char* first, const char* second) {
    FilePairReport pair;
    windows::StagedFile one;
    const bool firstResolves = one.Resolve(first);
    pair.first = one.report();
    if (!firstResolves) {
        return pair;
    }
    windows::StagedFile two;
    const bool secondResolves = two.Resolve(second);
    pair.second = two.report();
    if (secondResolves) {
        pair.sameFile = one.SameEntryAs(two);
    }
    return pair;
}

WriteFailure LastWriteFailure() noexcept {
    return detail::lastWriteFailure;
}

std::string SystemErrorText(std::uint32_t error) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the buffer argument, hence the cast of &text and the LocalFree below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length) : "";
    if (text != nullptr) {
        LocalFree(text);
    }
    // System texts end in a period and a line break, as in ".\r\n", and all such trailing
    // characters are dropped; a code with no text at all becomes "error " and its number.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace qarvex::platform
