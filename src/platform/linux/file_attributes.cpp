#include "platform/linux/file_attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace qarvex::platform::detail {
namespace {

// The access list of a file, as the kernel keeps it; changing it also sets the permission bits
// that it implies.
constexpr const char* kAccessList = "system.posix_acl_access";

// The file has no access list, or its file system keeps none.
bool NoAccessList(int error) {
    return error == ENODATA || error == EOPNOTSUPP || error == ENOTSUP;
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Reads the access list of `old` into `list`, empty when it has none. When the entry is no
// longer that file, nothing is read: the writer looks again under its placement lock.
bool ReadAccessList(int folder, const char* name, const struct stat& old, std::vector<char>& list) {
    list.clear();
    Descriptor file{
        openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    std::string procPath;
    if (file.fd < 0) {
        // A file this process may replace but not read: its attributes through a path-only
        // descriptor, which the xattr calls take only by its name under /proc.
        file.fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (file.fd < 0) {
            return errno == ENOENT;
        }
        procPath = "/proc/self/fd/" + std::to_string(file.fd);
    }
    struct stat now {};
    if (fstat(file.fd, &now) != 0 || now.st_dev != old.st_dev || now.st_ino != old.st_ino) {
        return true;
    }
    const auto get = [&](void* buffer, std::size_t size) {
        return procPath.empty() ? fgetxattr(file.fd, kAccessList, buffer, size)
                                : getxattr(procPath.c_str(), kAccessList, buffer, size);
    };
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            // ENOENT: no /proc to reach the attributes through; the list cannot be had.
            return NoAccessList(errno) || (!procPath.empty() && errno == ENOENT);
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = get(list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            list.clear();
            return NoAccessList(errno);
        }
    }
}

}  // namespace

bool CarryOverAttributes(int fd, int folder, const char* name, const struct stat& old) {
    // Ownership changes first, as they clear the set-user and set-group bits.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        return false;
    }
    std::vector<char> list;
    if (!ReadAccessList(folder, name, old, list)) {
        return false;
    }
    if (list.empty()) {
        // Nor does the new file get one from the folder's default list.
        return fremovexattr(fd, kAccessList) == 0 || NoAccessList(errno);
    }
    return fsetxattr(fd, kAccessList, list.data(), list.size(), 0) == 0;
}

}  // namespace qarvex::platform::detail
