/*
 * Resolves a caller's path to an open folder and a final name, following symbolic links at the
 * last component itself so that each hop can be checked. OpenTarget walks the links with lstat and
 * ReadLink. It applies MayFollow's sticky-folder rule and a cap of kMaxLinks, then opens the final
 * folder with O_PATH and inspects the entry through it with fstatat. Every refusal goes through
 * Refuse, which records the fault, the errno and the path reached when it differs from the one
 * given. A missing final entry is accepted; an existing one must be a regular file.
 */
#include "platform/linux/link_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace qarvex::platform::detail {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// readlink neither terminates the text nor reports truncation, so a result that fills the buffer
// may be cut; the buffer doubles and the call repeats. A 300-byte target fills 256 bytes, then
// reads whole into 512. On failure it returns false with readlink's errno.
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

// The kernel's rule for fs.protected_symlinks: in a folder that is sticky and writable by
// everyone, a link is followed only by its owner, or when it belongs to the folder's owner.
bool MayFollow(const std::string& link, const struct stat& entry) {
    const std::string folder = FolderPart(link);
    struct stat holder {};
    // stat follows links in the folder part, so the rule is judged against the folder actually
    // reached; a bare name is judged against the working folder.
    if (stat(folder.empty() ? "." : folder.c_str(), &holder) != 0) {
        return false;
    }
    // Both bits must be set for the rule to apply; a sticky folder that others cannot write
    // follows every link.
    const mode_t shared = S_ISVTX | S_IWOTH;
    return (holder.st_mode & shared) != shared || entry.st_uid == geteuid() ||
           entry.st_uid == holder.st_uid;
}

// A failed lookup of `current` by its errno.
PathFault LookupFault(int error) {
    switch (error) {
        case ENOTDIR:
            return PathFault::FolderNotFolder;
        case ELOOP:
            return PathFault::LinkLoop;
        default:
            return PathFault::System;
    }
}

PathFault KindFault(mode_t mode) {
    if (S_ISDIR(mode)) {
        return PathFault::Folder;
    }
    if (S_ISFIFO(mode)) {
        return PathFault::Fifo;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return PathFault::Device;
    }
    if (S_ISSOCK(mode)) {
        return PathFault::Socket;
    }
    return PathFault::NotRegular;
}

bool Refuse(Target& target, const std::string& given, const std::string& current, PathFault fault,
            int error = 0) {
    target.report.fault = fault;
    // Left empty when no link was followed, so the report names a path only when it differs from
    // the one given.
    target.report.resolved = current == given ? std::string() : current;
    target.report.systemError = static_cast<std::uint32_t>(error);
    errno = error;
    return false;
}

}  // namespace

std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool OpenTarget(const char* path, Target& target) {
    if (path == nullptr || path[0] == '\0') {
        return Refuse(target, {}, {}, PathFault::Empty);
    }
    const std::string given(path);
    std::string current = given;
    for (int links = 0;; ++links) {
        // Checked on every hop, so a link whose target ends in a slash is refused as well.
        if (current.back() == '/') {
            return Refuse(target, given, current, PathFault::EndsInSeparator);
        }
        struct stat entry {};
        if (lstat(current.c_str(), &entry) != 0) {
            // Only a missing entry ends the walk without refusal, since the last name may be one
            // still to be created.
            if (errno != ENOENT) {
                const int error = errno;
                return Refuse(target, given, current, LookupFault(error), error);
            }
            break;
        }
        if (!S_ISLNK(entry.st_mode)) {
            break;
        }
        // links counts the hops already followed, so the link met after 40 hops is refused.
        if (links == kMaxLinks) {
            target.report.detail = std::to_string(kMaxLinks);
            return Refuse(target, given, current, PathFault::TooManyLinks, ELOOP);
        }
        if (!MayFollow(current, entry)) {
            return Refuse(target, given, current, PathFault::LinkNotFollowed, EACCES);
        }
        std::string link;
        if (!ReadLink(current, link)) {
            const int error = errno;
            return Refuse(target, given, current, LookupFault(error), error);
        }
        if (link.empty()) {
            return Refuse(target, given, current, PathFault::LinkToEmpty);
        }
        // A relative target is read from the link's own folder: /tmp/a pointing to b becomes
        // /tmp/b. An absolute target replaces the whole path.
        current = link.front() == '/' ? link : FolderPart(current) + link;
    }
    const std::string folderPath = FolderPart(current);
    target.name = current.substr(folderPath.size());
    // A link to ".." can leave such a last name, which names a folder rather than a file.
    if (target.name == "." || target.name == "..") {
        return Refuse(target, given, current, PathFault::NamesFolder);
    }
    // The fstatat below looks the name up through this handle rather than through the path text
    // again.
    target.folder =
        open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target.folder < 0) {
        const int error = errno;
        return Refuse(target, given, current,
                      error == ENOENT ? PathFault::FolderMissing : LookupFault(error), error);
    }
    // Looked at through the folder now held open: the entry the file will replace.
    if (fstatat(target.folder, target.name.c_str(), &target.entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            return Refuse(target, given, current, LookupFault(error), error);
        }
    } else if (!S_ISREG(target.entry.st_mode)) {
        return Refuse(target, given, current, KindFault(target.entry.st_mode));
    } else {
        target.exists = true;
    }
    target.report.resolved = current == given ? std::string() : current;
    return true;
}

}  // namespace qarvex::platform::detail
