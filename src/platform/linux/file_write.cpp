// The whole-file writes. Each content goes to a temporary file in its target's folder, written
// and flushed, which is then renamed over the target: readers see either the old file or the
// new one. Everything that is likely to fail (no such folder, no permission, a full disk) fails
// while only temporary files exist. Names are opened relative to the folder's descriptor, so
// the temporary name never makes a path longer than the target's own.
//
// Of two files, the first is put in place by exchanging it with its target (renameat2
// RENAME_EXCHANGE), so the old file stays under the temporary name until the second is in
// place too; if the second cannot be, the old first file is renamed back. File systems without
// the exchange keep the old file through a hard link instead.
//
// Two writers of the same targets (threads or processes) put their pairs in place one after
// the other: each holds an flock on the folder of either target from before its first rename
// until after its last, and looks again, under that lock, at what it found when it resolved
// the paths. So when both succeed the targets hold the later writer's pair, and a writer that
// undoes its first rename puts back the file it took away and nothing else.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/linux/file_attributes.h"
#include "platform/platform.h"
#include "platform/staged_writes.h"

namespace qarvex::platform {
namespace {

constexpr int kNameAttempts = 16;
// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// A name no one is expected to use, for a file in the target's folder.
std::string TemporaryName() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(getpid()) << 32;
    }
    random ^= counter.fetch_add(1, std::memory_order_relaxed);
    char name[40];
    std::snprintf(name, sizeof name, ".qarvex-%016llx.tmp",
                  static_cast<unsigned long long>(random));
    return name;
}

// The folder part of a path, with its final slash ("" for a bare name).
std::string_view FolderPart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool ReadLink(const std::string& path, std::string& text) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            text.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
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

// One file on its way to its target: the target resolved, and the new content complete in a
// temporary file beside it. Whatever temporary file is still held is removed on destruction.
class StagedFile {
  public:
    class PlacementLock;

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (staged_ >= 0) {
            close(staged_);
        }
        if (!temporary_.empty()) {
            unlinkat(folder_, temporary_.c_str(), 0);
        }
        if (folder_ >= 0) {
            close(folder_);
        }
    }

    // Follows links to the entry to replace or create and opens its folder. False when the
    // path cannot name a regular file.
    bool Resolve(const char* path) {
        if (path == nullptr || path[0] == '\0') {
            return false;
        }
        std::string current(path);
        for (int links = 0;; ++links) {
            if (current.empty() || current.back() == '/') {
                return false;
            }
            struct stat entry {};
            if (lstat(current.c_str(), &entry) != 0) {
                if (errno != ENOENT) {
                    return false;
                }
                break;
            }
            if (!S_ISLNK(entry.st_mode)) {
                break;
            }
            std::string link;
            if (links == kMaxLinks || !ReadLink(current, link) || link.empty()) {
                return false;
            }
            current = link.front() == '/' ? link : std::string(FolderPart(current)) + link;
        }
        folderPath_ = FolderPart(current);
        name_ = current.substr(folderPath_.size());
        if (name_ == "." || name_ == "..") {
            return false;
        }
        folder_ =
            open(folderPath_.empty() ? "." : folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) {
            return false;
        }
        // Checked once more through the folder now held open: the entry the file will replace.
        struct stat entry {};
        if (fstatat(folder_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISREG(entry.st_mode)) {
            return false;
        }
        exists_ = true;
        old_ = entry;
        return true;
    }

    // Writes the content to a fresh temporary file with the permissions the target will have.
    // The file stays open until the end, for Recheck.
    bool Stage(std::span<const std::uint8_t> content, FileAccess access) {
        access_ = access;
        const bool keepOld = access == FileAccess::Shared && exists_;
        // A new shared file gets the default permissions (0666 less the umask); anything else
        // starts closed to others and gets its final permissions below.
        const mode_t createMode = access == FileAccess::Shared && !exists_ ? 0666 : 0600;
        int fd = -1;
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            temporary_ = TemporaryName();
            fd = openat(folder_, temporary_.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
            if (fd < 0) {
                temporary_.clear();
                if (errno != EEXIST) {
                    return false;
                }
            }
        }
        if (fd < 0) {
            return false;
        }
        staged_ = fd;
        if (keepOld) {
            if (!detail::CarryOverAttributes(fd, folder_, name_.c_str(), old_)) {
                return false;
            }
        } else if (access == FileAccess::OwnerOnly) {
            // A secret is readable by its owner alone whatever the umask says.
            if (fchmod(fd, 0600) != 0) {
                return false;
            }
        }
        return WriteAll(fd, content) && fsync(fd) == 0;
    }

    // Under the placement lock: looks again at the target, which another writer may have
    // created, replaced or removed since Resolve, so that PutInPlace and Undo act on what is
    // there now. A shared file takes over the attributes of a file that is new there.
    bool Recheck() {
        struct stat entry {};
        if (fstatat(folder_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            exists_ = false;
            return true;
        }
        if (!S_ISREG(entry.st_mode)) {
            return false;
        }
        const bool sameFile = exists_ && entry.st_dev == old_.st_dev && entry.st_ino == old_.st_ino;
        exists_ = true;
        old_ = entry;
        return sameFile || access_ != FileAccess::Shared ||
               (detail::CarryOverAttributes(staged_, folder_, name_.c_str(), old_) &&
                fsync(staged_) == 0);
    }

    // The temporary file takes the target's name. With keepOld, the old file, if any, is kept
    // under a name of its own until Commit or Undo.
    bool PutInPlace(bool keepOld) {
        if (exists_ && keepOld) {
            if (renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_EXCHANGE) ==
                0) {
                backup_ = std::exchange(temporary_, {});
                placed_ = true;
                return true;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return false;
            }
            // No exchange on this file system: a second name holds the old file.
            std::string backup;
            bool linked = false;
            for (int attempt = 0; attempt < kNameAttempts && !linked; ++attempt) {
                backup = TemporaryName();
                linked = linkat(folder_, name_.c_str(), folder_, backup.c_str(), 0) == 0;
                if (!linked && errno != EEXIST) {
                    return false;
                }
            }
            if (!linked) {
                return false;
            }
            backup_ = std::move(backup);
        }
        if (!MoveOver(keepOld)) {
            if (!backup_.empty()) {
                unlinkat(folder_, backup_.c_str(), 0);
                backup_.clear();
            }
            return false;
        }
        temporary_.clear();
        placed_ = true;
        return true;
    }

    // The temporary file takes the target's name. A target that was not there when resolved and
    // is to be removed again on Undo must not be one that someone else has made meanwhile.
    bool MoveOver(bool keepOld) {
        if (keepOld && !exists_) {
            if (renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) ==
                0) {
                return true;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return false;
            }
        }
        return renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) == 0;
    }

    // Puts back what was at the target before PutInPlace.
    void Undo() {
        if (!placed_) {
            return;
        }
        if (!backup_.empty()) {
            if (renameat(folder_, backup_.c_str(), folder_, name_.c_str()) == 0) {
                backup_.clear();
            }
        } else if (!exists_) {
            unlinkat(folder_, name_.c_str(), 0);
        }
        placed_ = false;
    }

    // Lets the old file go and makes the renames durable.
    void Commit() {
        if (!backup_.empty()) {
            unlinkat(folder_, backup_.c_str(), 0);
            backup_.clear();
        }
        const int fd = open(folderPath_.empty() ? "." : folderPath_.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }

    // True when both name one file: the same directory entry, or two names (hard links) of
    // one existing file.
    bool SameEntryAs(const StagedFile& other) const {
        if (exists_ && other.exists_ && old_.st_dev == other.old_.st_dev &&
            old_.st_ino == other.old_.st_ino) {
            return true;
        }
        struct stat mine {};
        struct stat theirs {};
        return name_ == other.name_ && fstat(folder_, &mine) == 0 &&
               fstat(other.folder_, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
               mine.st_ino == theirs.st_ino;
    }

  private:
    int folder_ = -1;
    std::string folderPath_;
    std::string name_;
    bool exists_ = false;
    struct stat old_ {};
    FileAccess access_ = FileAccess::Shared;
    int staged_ = -1;
    std::string temporary_;
    std::string backup_;
    bool placed_ = false;
};

// An exclusive flock on the folder of each target, taken in the order of the folders' device
// and inode numbers (once when both are one folder), so that two writers never wait on each
// other; held until destruction. Every writer opens descriptors of its own, so threads of one
// process exclude each other as processes do. The lock dies with the process, so a killed
// writer holds up no one. A folder that this process may write but not read, or a file system
// that refuses flock, gives no lock: the pair is then put in place unserialised, rather than
// not at all.
//
// A writer holds the lock only while it renames its files and flushes the folder. A lock held
// for longer than kLockPatience is held by something else, such as a script that runs
// `flock FOLDER qarvex genkey ...` (whose own call would otherwise wait on it for ever): the
// call then fails, its targets untouched.
class StagedFile::PlacementLock {
  public:
    PlacementLock() = default;
    PlacementLock(const PlacementLock&) = delete;
    PlacementLock& operator=(const PlacementLock&) = delete;
    ~PlacementLock() {
        for (const int fd : locked_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Waits for the lock, then looks again at both targets. False when the lock was not to be
    // had in time, either target can no longer be written, or both now name one file.
    bool Acquire(StagedFile& one, StagedFile& two) noexcept {
        try {
            struct stat first {};
            struct stat second {};
            if (fstat(one.folder_, &first) != 0 || fstat(two.folder_, &second) != 0) {
                return false;
            }
            const auto identity = [](const struct stat& folder) {
                return std::pair(folder.st_dev, folder.st_ino);
            };
            const StagedFile* order[2] = {&one, &two};
            if (identity(second) < identity(first)) {
                std::swap(order[0], order[1]);
            }
            if (!Lock(*order[0], locked_[0]) ||
                (identity(first) != identity(second) && !Lock(*order[1], locked_[1]))) {
                return false;
            }
            return one.Recheck() && two.Recheck() && !one.SameEntryAs(two);
        } catch (...) {
            return false;
        }
    }

  private:
    static constexpr std::chrono::seconds kLockPatience{10};
    static constexpr std::chrono::milliseconds kLongestPause{50};

    // False only when another holder kept the lock for all of kLockPatience.
    static bool Lock(const StagedFile& file, int& fd) {
        fd = openat(file.folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return true;  // no lock to be had here
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
        std::chrono::milliseconds pause{1};
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            const int error = errno;
            if (error != EINTR && error != EWOULDBLOCK) {
                return true;  // a file system that refuses flock
            }
            if (error == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
        }
    }

    int locked_[2] = {-1, -1};
};

}  // namespace

bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    return detail::WriteWholeFileWith<StagedFile>(path, content, access);
}

bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept {
    return detail::WriteFilePairWith<StagedFile>(first, second);
}

}  // namespace qarvex::platform
