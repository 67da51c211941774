// The whole-file writes. Each content goes to a temporary file in its target's folder, written
// and flushed, which is then renamed over the target: readers see either the old file or the
// new one. Everything that is likely to fail (no such folder, no permission, a full disk) fails
// while only temporary files exist. Names are opened relative to the folder's descriptor, so
// the temporary name never makes a path longer than the target's own.
//
// Of two files, the first is put in place by exchanging it with its target (renameat2
// RENAME_EXCHANGE), so the old file stays under the temporary name until the second is in
// place too; if the second cannot be, the old first file is renamed back. File systems without
// the exchange keep the old file through a hard link instead, and those without hard links
// either (exFAT, FAT) rename the old file aside first: there the first target is missing for
// the moment between two renames.
//
// Two writers of the same targets (threads or processes) put their pairs in place one after
// the other (folder_lock.h), and look again, under that lock, at what they found when they
// resolved the paths. So when both succeed the targets hold the later writer's pair, and a
// writer that undoes its first rename puts back the file it took away and nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/file_attributes.h"
#include "platform/linux/file_write_faults.h"
#include "platform/linux/folder_lock.h"
#include "platform/linux/link_resolution.h"
#include "platform/linux/own_names.h"
#include "platform/platform.h"
#include "platform/staged_writes.h"

namespace qarvex::platform {
namespace {

using detail::Faults;

bool WriteAll(int fd, std::span<const std::uint8_t> content) noexcept {
    if (const int injected = Faults().stagedWriteError.load(); injected != 0) {
        errno = injected;
        return false;
    }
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

// The file system has no such rename or link at all (as opposed to refusing this one).
bool Unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

std::string UpperAscii(std::string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

// One file on its way to its target: the target resolved, and the new content complete in a
// temporary file beside it. Whatever temporary file is still held is removed on destruction;
// an old file set aside under a name of the library's own never is.
class StagedFile {
  public:
    class PlacementLock;

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        CloseStaged();
        if (!temporary_.empty()) {
            unlinkat(folder_, temporary_.c_str(), 0);
        }
        if (folder_ >= 0) {
            close(folder_);
        }
    }

    // Follows links to the entry to replace or create and opens its folder (OpenTarget). False
    // when the path cannot name a regular file, or leads through a link the kernel would not
    // follow; report() tells why.
    bool Resolve(const char* path) {
        detail::Target target;
        const bool resolved = detail::OpenTarget(path, target);
        folder_ = target.folder;
        report_ = std::move(target.report);
        if (!resolved) {
            return false;
        }
        name_ = std::move(target.name);
        avoid_ = {name_, {}};
        exists_ = target.exists;
        old_ = target.entry;
        return true;
    }

    const PathReport& report() const { return report_; }

    // Whether this process may make the new file in the target's folder (and rename it over
    // the target there); otherwise the report says why.
    bool FolderWritable(const std::string& given) {
        if (faccessat(folder_, ".", W_OK | X_OK, AT_EACCESS) == 0) {
            return true;
        }
        const std::string target = report_.resolved.empty() ? given : report_.resolved;
        const std::string folder = detail::FolderPart(target);
        report_.fault = PathFault::NotWritable;
        report_.detail = folder.empty() ? std::string(".") : folder;
        report_.systemError = static_cast<std::uint32_t>(errno);
        return false;
    }

    // Writes the content to a fresh temporary file with the permissions the target will have.
    // The file stays open until it is put in place, for Recheck.
    bool Stage(std::span<const std::uint8_t> content, FileAccess access) {
        access_ = access;
        const bool keepOld = access == FileAccess::Shared && exists_;
        // A new shared file gets the default permissions (0666 less the umask); anything else
        // starts closed to others and gets its final permissions below.
        const mode_t createMode = access == FileAccess::Shared && !exists_ ? 0666 : 0600;
        staged_ = detail::CreateOwnFile(folder_, avoid_, temporary_, createMode);
        if (staged_ < 0) {
            return false;
        }
        if (keepOld) {
            if (!detail::CarryOverAttributes(staged_, folder_, name_.c_str(), old_)) {
                return false;
            }
        } else if (access == FileAccess::OwnerOnly) {
            // A secret is readable by its owner alone whatever the umask says.
            if (fchmod(staged_, 0600) != 0) {
                return false;
            }
        }
        return WriteAll(staged_, content) && fsync(staged_) == 0;
    }

    // Under the placement lock, once the other target is known: the library's own names must
    // never take the other target's name either, so a temporary file that has it (ignoring
    // case) moves to another name before anything is renamed.
    bool Avoid(const StagedFile& other) {
        avoid_.second = other.name_;
        if (temporary_.empty() || !detail::SameIgnoringAsciiCase(temporary_, other.name_)) {
            return true;
        }
        std::string moved;
        if (!ReserveOwnName(moved) ||
            renameat(folder_, temporary_.c_str(), folder_, moved.c_str()) != 0) {
            if (!moved.empty()) {
                unlinkat(folder_, moved.c_str(), 0);
            }
            return false;
        }
        temporary_ = std::move(moved);
        return true;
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
        // Nothing more is written to it, and some FUSE file systems (exfat-fuse) give up when
        // a file still open is renamed over.
        CloseStaged();
        if (exists_ && keepOld) {
            if (detail::RenameWithFlags(folder_, temporary_.c_str(), folder_, name_.c_str(),
                                        RENAME_EXCHANGE) == 0) {
                backup_ = std::exchange(temporary_, {});
                placed_ = true;
                return true;
            }
            return Unsupported(errno) && PlaceKeepingOldAside();
        }
        if (!MoveOver(keepOld)) {
            return false;
        }
        temporary_.clear();
        placed_ = true;
        return true;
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

    // Lets the old file go and makes the renames durable: the folder is synced through the
    // descriptor held since Resolve, never reopened by its path, which may name another folder
    // by now.
    void Commit() {
        if (!backup_.empty()) {
            unlinkat(folder_, backup_.c_str(), 0);
            backup_.clear();
        }
        const int fd = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Faults().folderSyncPauseMs));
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

    // Under the placement lock, with both temporary files made: true only when the folders
    // themselves tell the two targets apart. Some file systems take two spellings for one entry
    // (FAT, exFAT, CIFS and ext4 casefold folders ignore case), and some of them give one file
    // a different inode number for each spelling (exfat-fuse), so the folders are asked by name,
    // with files of the library's own: whether this temporary file is seen through the other
    // folder (one folder), whether it is seen under its name in upper case (a folder that
    // ignores case), and there, whether a probe named after this target is seen under the
    // other target's name.
    bool TellsApartFrom(const StagedFile& other) const {
        struct stat seen {};
        if (fstatat(other.folder_, temporary_.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;  // two folders
        }
        if (name_ == other.name_) {
            return false;
        }
        if (fstatat(folder_, UpperAscii(temporary_).c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;  // a folder that minds case
        }
        // Every string is made before the probe is: a failed allocation never leaves it behind.
        std::string probe;
        std::string asOther;
        asOther.reserve(40 + other.name_.size());
        const int fd = detail::CreateOwnFile(folder_, avoid_, probe, 0600, "-" + name_);
        if (fd < 0) {
            // No name that long: the two are told apart by ASCII case alone.
            return errno == ENAMETOOLONG && !detail::SameIgnoringAsciiCase(name_, other.name_);
        }
        close(fd);
        asOther.assign(probe, 0, probe.size() - name_.size());
        asOther += other.name_;
        bool apart = fstatat(folder_, asOther.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0;
        if (apart && errno == ENAMETOOLONG) {
            apart = !detail::SameIgnoringAsciiCase(name_, other.name_);
        } else if (apart && errno != ENOENT) {
            apart = false;
        }
        unlinkat(folder_, probe.c_str(), 0);
        return apart;
    }

  private:
    void CloseStaged() {
        if (staged_ >= 0) {
            close(staged_);
            staged_ = -1;
        }
    }

    // Makes an empty file of the library's own, so that its name is this writer's alone and a
    // plain rename may replace it.
    bool ReserveOwnName(std::string& name) const {
        const int fd = detail::CreateOwnFile(folder_, avoid_, name, 0600);
        if (fd < 0) {
            return false;
        }
        close(fd);
        return true;
    }

    // No exchange on this file system. A second name (a hard link) keeps the old file while
    // the new one replaces it in one rename. Without hard links (or where this process may not
    // link the old file), the old file is renamed to a name of the library's own and the new
    // one takes the target's name: between the two renames the target is missing. If the new
    // file cannot take it, the old one goes back.
    bool PlaceKeepingOldAside() {
        std::string backup = detail::OwnName(avoid_);
        bool linked = false;
        for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
            linked = detail::LinkAt(folder_, name_.c_str(), folder_, backup.c_str()) == 0;
            if (!linked) {
                if (errno != EEXIST) {
                    break;
                }
                backup = detail::OwnName(avoid_);
            }
        }
        if (linked) {
            if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
                unlinkat(folder_, backup.c_str(), 0);
                return false;
            }
        } else {
            if ((errno != EPERM && errno != EMLINK && !Unsupported(errno)) ||
                !ReserveOwnName(backup)) {
                return false;
            }
            if (renameat(folder_, name_.c_str(), folder_, backup.c_str()) != 0) {
                unlinkat(folder_, backup.c_str(), 0);
                return false;
            }
            if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
                if (renameat(folder_, backup.c_str(), folder_, name_.c_str()) != 0) {
                    // The old file stays under the library's name, never removed.
                    backup_ = std::move(backup);
                }
                return false;
            }
        }
        backup_ = std::move(backup);
        temporary_.clear();
        placed_ = true;
        return true;
    }

    // The temporary file takes the target's name. A target that was not there when resolved and
    // is to be removed again on Undo must not be one that someone else has made meanwhile.
    bool MoveOver(bool keepOld) {
        if (keepOld && !exists_) {
            if (detail::RenameWithFlags(folder_, temporary_.c_str(), folder_, name_.c_str(),
                                        RENAME_NOREPLACE) == 0) {
                return true;
            }
            if (!Unsupported(errno)) {
                return false;
            }
        }
        return renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) == 0;
    }

    int folder_ = -1;
    PathReport report_;
    std::string name_;
    detail::Targets avoid_;
    bool exists_ = false;
    struct stat old_ {};
    FileAccess access_ = FileAccess::Shared;
    int staged_ = -1;
    std::string temporary_;
    std::string backup_;
    bool placed_ = false;
};

// The folder locks of a pair (folder_lock.h), and the second look at both targets once they
// are held. A lock held for longer than the writers' patience (10 seconds) is held by
// something else, such as a script that runs `flock FOLDER qarvex genkey ...` (whose own call
// would otherwise wait on it for ever): the call then fails, its targets untouched.
class StagedFile::PlacementLock {
  public:
    // Waits for the lock, then looks again at both targets. False when the lock was not to be
    // had in time, either target can no longer be written, or both now name one entry.
    bool Acquire(StagedFile& one, StagedFile& two) noexcept {
        try {
            if (!locks_.Acquire(one.folder_, two.folder_)) {
                return false;
            }
            if (const auto hook = Faults().whileLocked.load()) {
                hook();
            }
            return one.Avoid(two) && two.Avoid(one) && one.Recheck() && two.Recheck() &&
                   !one.SameEntryAs(two) && one.TellsApartFrom(two);
        } catch (...) {
            return false;
        }
    }

    bool TimedOut() const noexcept { return locks_.TimedOut(); }

  private:
    detail::FolderLocks locks_;
};

}  // namespace

FilePairReport DescribeFilePair(const char* first, const char* second) {
    FilePairReport pair;
    StagedFile one;
    if (!one.Resolve(first) || !one.FolderWritable(first)) {
        pair.first = one.report();
        return pair;
    }
    pair.first = one.report();
    StagedFile two;
    if (!two.Resolve(second) || !two.FolderWritable(second)) {
        pair.second = two.report();
        return pair;
    }
    pair.second = two.report();
    pair.sameFile = one.SameEntryAs(two);
    return pair;
}

bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    return detail::WriteWholeFileWith<StagedFile>(path, content, access);
}

bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept {
    return detail::WriteFilePairWith<StagedFile>(first, second);
}

}  // namespace qarvex::platform
