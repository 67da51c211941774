/*
 * Names, creates and moves the library's own files beside a target. OwnName joins a stem from
 * OwnStem with a suffix and draws again until the name differs from both targets ignoring ASCII
 * case; CreateOwnFile creates that name exclusively and tries a new one while the name is taken.
 * RenameWithFlags and LinkAt forward to renameat2 and linkat unless a switch in Faults(), one
 * object for the whole process, makes them fail as a file system lacking the feature would.
 */
#include "platform/linux/own_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/linux/file_write_faults.h"

namespace qarvex::platform::detail {

// After this many taken names CreateOwnFile gives up with EEXIST.
constexpr int kNameAttempts = 16;

FileWriteFaults& Faults() noexcept {
    static FileWriteFaults faults;
    return faults;
}

namespace {

// Sixteen hex digits no one is expected to use: random, or when the random source fails,
// the process, the time and a counter, which still differ from call to call.
std::string OwnStem() {
    static std::atomic<std::uint64_t> counter{0};
    // A nonzero value makes names come from a counter: fetch_add hands each call the current value
    // and moves it on.
    std::uint64_t value = Faults().predictableNames.load();
    if (value != 0) {
        value = Faults().predictableNames.fetch_add(1);
    } else if (getrandom(&value, sizeof value, GRND_NONBLOCK) !=
               static_cast<ssize_t>(sizeof value)) {
        // GRND_NONBLOCK fails rather than waits before the random source is ready; a short read
        // also lands here.
        value = (static_cast<std::uint64_t>(getpid()) << 40) ^
                static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (counter.fetch_add(1, std::memory_order_relaxed) << 20);
    }
    // ".qarvex-" and 16 digits take 24 characters plus the terminator, within 32.
    char stem[32];
    std::snprintf(stem, sizeof stem, ".qarvex-%016llx", static_cast<unsigned long long>(value));
    return stem;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string OwnName(const Targets& avoid, std::string_view suffix) {
    for (;;) {
        std::string candidate = OwnStem();
        candidate += suffix;
        if (!SameIgnoringAsciiCase(candidate, avoid.first) &&
            !SameIgnoringAsciiCase(candidate, avoid.second)) {
            return candidate;
        }
    }
}

int CreateOwnFile(int folder, const Targets& avoid, std::string& name, mode_t mode,
                  std::string_view suffix) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = OwnName(avoid, suffix);
        // O_EXCL refuses any existing entry, a link included, so no file already there is opened
        // or truncated.
        const int fd = openat(folder, candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            name = std::move(candidate);
            return fd;
        }
        // Errors other than a taken name, such as ENAMETOOLONG, end the attempts with errno
        // unchanged.
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int RenameWithFlags(int fromFolder, const char* from, int toFolder, const char* to,
                    unsigned flags) {
    // Only calls that pass flags fail, with EINVAL, so callers' fallbacks for plain renames can be
    // tested.
    if (flags != 0 && Faults().noRenameFlags.load()) {
        errno = EINVAL;
        return -1;
    }
    return renameat2(fromFolder, from, toFolder, to, flags);
}

int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) {
    if (Faults().noHardLinks.load()) {
        errno = EPERM;
        return -1;
    }
    return linkat(fromFolder, from, toFolder, to, 0);
}

}  // namespace qarvex::platform::detail
