// rsa_GetKey against file-system faults: folders that cannot be written, paths that are
// folders, a full file system, and a writer killed in the middle. In every case the result is
// 0 or the files are whole, and a file already at a path is either kept whole or replaced whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOldPublic = "old public file\n";
constexpr const char* kOldPrivate = "old private file\n";
constexpr int kSkipped = 77;
constexpr uid_t kNobody = 65534;

// Runs work in a child process; its exit code, or 128 + the signal that ended it.
int InChild(const std::function<int()>& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = work();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Leaves root behind, so that folder permissions hold for this process too.
bool DropRoot() {
    return ::getuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsWholePublicKey(const std::string& text) {
    const KeyHandle key = rsa_SetPuKey(text.c_str());
    return key != 0 && rsa_Free(key) == 1 && text.ends_with("-----END PUBLIC KEY-----\n");
}

bool IsWholePrivateKey(const std::string& text) {
    const KeyHandle key = rsa_SetPiKey(text.c_str());
    return key != 0 && rsa_Free(key) == 1 && text.ends_with("-----END RSA PRIVATE KEY-----\n");
}

struct PathCase {
    const char* name;
    // Makes the two paths inside folder; old files, where wanted, are written by the case.
    std::function<std::pair<fs::path, fs::path>(const fs::path& folder)> paths;
    bool publicWritten;  // the public file is written before the private path fails
};

// Paths that cannot be written: the result is 0, nothing else in the folder changes except a
// public file written before the private path failed.
TEST(FileFaults, PathsThatCannotBeWritten) {
    const std::vector<PathCase> cases = {
        {"public folder missing",
         [](const fs::path& f) {
             return std::pair{f / "missing" / "pub.pem", f / "priv.pem"};
         },
         false},
        {"private folder missing",
         [](const fs::path& f) {
             return std::pair{f / "pub.pem", f / "missing" / "priv.pem"};
         },
         true},
        {"public path is a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "pub.pem");
             return std::pair{f / "pub.pem", f / "priv.pem"};
         },
         false},
        {"private path is a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "priv.pem");
             return std::pair{f / "pub.pem", f / "priv.pem"};
         },
         true},
        {"private path ends in a slash",
         [](const fs::path& f) {
             return std::pair{f / "pub.pem", fs::path(f.string() + "/")};
         },
         true},
        {"empty public path",
         [](const fs::path& f) {
             return std::pair{fs::path(), f / "p"};
         },
         false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = FreshFolder("paths");
        const auto [pub, priv] = c.paths(folder);
        const std::vector<std::string> before = Names(folder);
        EXPECT_EQ(rsa_GetKey(512, pub.c_str(), priv.c_str()), 0);
        std::vector<std::string> expected = before;
        if (c.publicWritten && !fs::exists(pub)) {
            ADD_FAILURE() << "the public file was not written";
        }
        if (c.publicWritten) {
            EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
            expected.push_back(pub.filename().string());
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        }
        EXPECT_EQ(Names(folder), expected) << "stray or missing files";
        fs::remove_all(folder);
    }
}

// A folder the process may not write to: old files survive whole, no stray files appear.
TEST(FileFaults, ReadOnlyFolderKeepsOldFiles) {
    const fs::path folder = FreshFolder("readonly");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const int result =
        InChild([&] { return DropRoot() ? rsa_GetKey(512, pub.c_str(), priv.c_str()) : 99; });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(pub), kOldPublic);
    EXPECT_EQ(ReadFile(priv), kOldPrivate);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
}

// The private key file is readable by its owner alone, whatever the umask and whatever the
// permissions of the file it replaces; the public file follows the umask.
TEST(FileFaults, PrivateKeyFileIsOwnerOnly) {
    const fs::path folder = FreshFolder("modes");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteFile(priv, kOldPrivate);
    ::chmod(priv.c_str(), 0666);
    const mode_t previous = ::umask(0);
    const int result = rsa_GetKey(512, pub.c_str(), priv.c_str());
    ::umask(previous);
    ASSERT_EQ(result, 1);
    struct stat privStat {};
    struct stat pubStat {};
    ASSERT_EQ(::stat(priv.c_str(), &privStat), 0);
    ASSERT_EQ(::stat(pub.c_str(), &pubStat), 0);
    EXPECT_EQ(privStat.st_mode & 0777, 0600u);
    EXPECT_EQ(pubStat.st_mode & 0777, 0666u);
    EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));
    fs::remove_all(folder);
}

// The checks after a write that ran out of space: 0, old files whole, no stray files.
int CheckOutOfSpace(const fs::path& folder, const fs::path& pub, const fs::path& priv,
                    const std::vector<std::string>& names) {
    const int result = rsa_GetKey(2048, pub.c_str(), priv.c_str());
    if (result != 0) {
        std::fprintf(stderr, "rsa_GetKey gave %d on a full file system\n", result);
        return 1;
    }
    if (ReadFile(pub) != kOldPublic || ReadFile(priv) != kOldPrivate) {
        std::fprintf(stderr, "an old key file was changed\n");
        return 2;
    }
    if (Names(folder) != names) {
        std::fprintf(stderr, "stray files were left in the folder\n");
        return 3;
    }
    return 0;
}

// The largest file the process may write is smaller than a key file: every write fails as on
// a full disk (EFBIG), on any machine.
TEST(FileFaults, FileSizeLimitActsAsAFullDisk) {
    const fs::path folder = FreshFolder("fsize");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
    const int result = InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256, 256};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return kSkipped;
        }
        return CheckOutOfSpace(folder, pub, priv, {"priv.pem", "pub.pem"});
    });
    EXPECT_EQ(result, 0);
    fs::remove_all(folder);
}

// A real full file system: a small tmpfs, filled up, in a mount namespace of a child process.
TEST(FileFaults, FullTmpfs) {
    const fs::path folder = FreshFolder("tmpfs");
    const int result = InChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                std::printf("cannot make a mount namespace: %s\n", std::strerror(errno));
                return kSkipped;
            }
            WriteFile("/proc/self/setgroups", "deny");
            WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
            WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        // Nothing mounted here may reach the parent's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qarvex-full", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            std::printf("cannot mount a tmpfs: %s\n", std::strerror(errno));
            return kSkipped;
        }
        const fs::path pub = folder / "pub.pem";
        const fs::path priv = folder / "priv.pem";
        WriteFile(pub, kOldPublic);
        WriteFile(priv, kOldPrivate);
        {
            // Fill every free block.
            const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::vector<char> chunk(4096, 'f');
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            while (::write(fd, chunk.data(), 1) > 0) {
            }
            ::close(fd);
        }
        const int checked = CheckOutOfSpace(folder, pub, priv, {"filler", "priv.pem", "pub.pem"});
        ::umount(folder.c_str());
        return checked;
    });
    fs::remove_all(folder);
    if (result == kSkipped) {
        GTEST_SKIP() << "this machine does not allow mounting a tmpfs (see the line above); "
                        "FileSizeLimitActsAsAFullDisk covers the failing write instead";
    }
    EXPECT_EQ(result, 0);
}

// A writer killed at random moments, again and again: each path holds its old file whole or
// a new key file whole, never a torn one.
TEST(FileFaults, WriterKilledMidWriteNeverLeavesATornFile) {
    const fs::path folder = FreshFolder("killed");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    // Kills land anywhere in the first three cycles of the writer, however fast this machine.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(rsa_GetKey(512, pub.c_str(), priv.c_str()), 1);
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    std::uniform_int_distribution<long> delay(0, 3 * cycle + 1000);
    std::mt19937 random(99);
    int torn = 0;
    int replaced = 0;
    int strayTemporaries = 0;
    constexpr int kKills = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        const std::string oldPublic = ReadFile(pub);
        const std::string oldPrivate = ReadFile(priv);
        std::fflush(nullptr);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(1);
            }
            for (;;) {
                rsa_GetKey(512, pub.c_str(), priv.c_str());
            }
        }
        // The delay counts from the writer's start, not from the fork.
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string newPublic = ReadFile(pub);
        const std::string newPrivate = ReadFile(priv);
        torn += newPublic != oldPublic && !IsWholePublicKey(newPublic);
        torn += newPrivate != oldPrivate && !IsWholePrivateKey(newPrivate);
        replaced += newPrivate != oldPrivate;
        for (const std::string& name : Names(folder)) {
            if (name != "pub.pem" && name != "priv.pem") {
                ++strayTemporaries;
                fs::remove(folder / name);
            }
        }
    }
    std::printf(
        "%d kills: private file replaced %d times, never torn: %s; %d temporary files "
        "left behind by the killed writer\n",
        kKills, replaced, torn == 0 ? "yes" : "no", strayTemporaries);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(replaced, 0) << "the writer never got as far as a file";
    fs::remove_all(folder);
}

}  // namespace
}  // namespace qarvex::reliability
