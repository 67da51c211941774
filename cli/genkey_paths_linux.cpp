// genkey's paths on Linux, resolved as the library's file write resolves them: each link is
// followed by hand (a relative link from its own folder, at most 40 in a row) to the entry that
// will be replaced or created, so a dangling link names the file to create, and the folder
// that must take the new file is the final entry's folder, not the link's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "failure.h"
#include "genkey_paths.h"

namespace qarvex::cli {
namespace {

// As many links as the kernel itself follows in one lookup, as the library does.
constexpr int kMaxLinks = 40;

std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

// What a non-regular entry is, for "PATH is a FIFO, not a file".
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file, and";
}

class ResolvedPath {
  public:
    explicit ResolvedPath(std::string_view given) : given_(given) {
        if (given_.empty()) {
            Fail("an empty path names no file");
        }
        std::string current = given_;
        for (int links = 0;; ++links) {
            if (current.back() == '/') {
                Fail(Shown(current) + " ends in a slash: it names a folder, not a file");
            }
            struct stat entry {};
            if (lstat(current.c_str(), &entry) != 0) {
                if (errno != ENOENT) {
                    FailLookup(current, errno);
                }
                break;
            }
            if (!S_ISLNK(entry.st_mode)) {
                break;
            }
            std::string link;
            if (links == kMaxLinks) {
                Fail(given_ + " leads through more than " + std::to_string(kMaxLinks) +
                     " links in a row");
            }
            if (!ReadLink(current, link)) {
                FailLookup(current, errno);
            }
            if (link.empty()) {
                Fail(Shown(current) + " is a link to an empty name");
            }
            current = link.front() == '/' ? link : FolderPart(current) + link;
        }
        target_ = current;
        folderPath_ = FolderPart(current);
        const std::string name = current.substr(folderPath_.size());
        if (name == "." || name == "..") {
            Fail(Shown(current) + " names a folder, not a file");
        }
        const std::string folder = folderPath_.empty() ? std::string(".") : folderPath_;
        const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            FailFolder(errno);
        }
        const bool folderStat = fstat(fd, &folder_) == 0;
        struct stat file {};
        const int found = fstatat(fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW);
        const int foundError = errno;
        // The new file is made in the final entry's folder and renamed over the entry there.
        const int writable = faccessat(fd, ".", W_OK | X_OK, AT_EACCESS);
        const int writableError = errno;
        close(fd);
        if (!folderStat) {
            FailFolder(errno);
        }
        if (found == 0) {
            if (!S_ISREG(file.st_mode)) {
                Fail(Shown(current) + " is " + KindOf(file.st_mode) + ", not a file");
            }
            exists_ = true;
            file_ = file;
        } else if (foundError != ENOENT) {
            FailLookup(current, foundError);
        }
        name_ = name;
        if (writable != 0) {
            Fail("cannot write " + Shown(current) + ": " + std::strerror(writableError) +
                 " (in folder " + folder + ")");
        }
    }

    // The two paths name one file: one directory entry under two spellings or through links,
    // or two hard links to one file.
    bool SameFileAs(const ResolvedPath& other) const {
        const bool sameEntry = name_ == other.name_ && folder_.st_dev == other.folder_.st_dev &&
                               folder_.st_ino == other.folder_.st_ino;
        const bool sameFile = exists_ && other.exists_ && file_.st_dev == other.file_.st_dev &&
                              file_.st_ino == other.file_.st_ino;
        return sameEntry || sameFile;
    }

    // The path as given, and where its links lead when they lead elsewhere.
    std::string Shown() const { return Shown(target_); }

  private:
    std::string Shown(const std::string& current) const {
        return current == given_ ? given_ : given_ + " (a link to " + current + ")";
    }

    [[noreturn]] void FailLookup(const std::string& current, int error) const {
        if (error == ENOTDIR) {
            Fail("the folder of " + Shown(current) + " is not a folder");
        }
        if (error == ELOOP) {
            Fail(Shown(current) + " leads through a loop of links");
        }
        Fail("cannot write " + Shown(current) + ": " + std::strerror(error));
    }

    [[noreturn]] void FailFolder(int error) const {
        if (error == ENOENT) {
            Fail("the folder of " + Shown(target_) + " does not exist");
        }
        FailLookup(target_, error);
    }

    std::string given_;
    std::string target_;
    std::string folderPath_;
    std::string name_;
    struct stat folder_ {};
    bool exists_ = false;
    struct stat file_ {};
};

}  // namespace

void CheckKeyPairPaths(std::string_view publicPath, std::string_view privatePath) {
    const ResolvedPath publicFile(publicPath);
    const ResolvedPath privateFile(privatePath);
    if (publicFile.SameFileAs(privateFile)) {
        Fail(publicFile.Shown() + " and " + privateFile.Shown() + " name the same file");
    }
}

}  // namespace qarvex::cli
