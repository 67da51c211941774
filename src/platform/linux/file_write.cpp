// The whole-file write: a temporary file in the target's folder, written and flushed, then
// renamed over the target. rename() replaces atomically, so readers see either the old file or
// the new one, and a failure at any step leaves the old file as it was.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qarvex::platform {
namespace {

constexpr int kNameAttempts = 16;

// A name in the same folder as `path` that no one is expected to use.
std::string TemporaryPathFor(std::string_view path) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(getpid()) << 32;
    }
    random ^= counter.fetch_add(1, std::memory_order_relaxed);
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".qarvex-%016llx.tmp",
                  static_cast<unsigned long long>(random));
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    return std::string(folder) + suffix;
}

bool WriteAll(int fd, std::span<const std::uint8_t> content) noexcept {
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content = content.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes the rename itself durable; the file is already complete whatever happens here.
void FlushFolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash + 1));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    try {
        if (path == nullptr || path[0] == '\0') {
            return false;
        }
        const std::string_view target(path);
        struct stat existing {};
        if (target.back() == '/' || (stat(path, &existing) == 0 && S_ISDIR(existing.st_mode))) {
            return false;
        }
        const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
        std::string temporary;
        int fd = -1;
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            temporary = TemporaryPathFor(target);
            fd =
                open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0 && errno != EEXIST) {
                return false;
            }
        }
        if (fd < 0) {
            return false;
        }
        // A secret is readable by its owner alone whatever the umask says.
        bool ok = access != FileAccess::OwnerOnly || fchmod(fd, 0600) == 0;
        ok = ok && WriteAll(fd, content) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temporary.c_str(), path) == 0;
        if (!ok) {
            unlink(temporary.c_str());
            return false;
        }
        FlushFolderOf(target);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qarvex::platform
