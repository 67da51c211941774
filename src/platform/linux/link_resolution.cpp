#include "platform/linux/link_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace qarvex::platform::detail {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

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
    if (stat(folder.empty() ? "." : folder.c_str(), &holder) != 0) {
        return false;
    }
    const mode_t shared = S_ISVTX | S_IWOTH;
    return (holder.st_mode & shared) != shared || entry.st_uid == geteuid() ||
           entry.st_uid == holder.st_uid;
}

}  // namespace

std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ResolveLinks(const char* path, std::string& resolved) {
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
        if (links == kMaxLinks || !MayFollow(current, entry) || !ReadLink(current, link) ||
            link.empty()) {
            return false;
        }
        current = link.front() == '/' ? link : FolderPart(current) + link;
    }
    resolved = std::move(current);
    return true;
}

}  // namespace qarvex::platform::detail
