// rsa_GetKey against file-system faults: folders that cannot be written, paths that are
// folders, devices, FIFOs or links, a full file system, and a writer killed in the middle. In
// every case the result is 0 and both paths are as they were, or both files are whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/test_files.h"
#include "common/test_fips.h"
#include "fault_setting.h"
#include "file_checks.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;

struct FailingCase {
    const char* name;
    // Turns the folder (pubdir/pub.pem and privdir/priv.pem hold old files) into the case and
    // gives the two paths.
    std::function<std::pair<fs::path, fs::path>(const fs::path& folder)> arrange;
    bool unprivileged = false;  // run in a child that is not root, as folder permissions need
    bool needsRoot = false;     // the arrangement itself needs root
};

void MakeFifo(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// A scratch null device: the same device numbers as /dev/null, made only inside the test's
// own folder.
void MakeNullDevice(const fs::path& path) {
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
}

// A failure on either side leaves both paths as they were: no new file at either, old files
// byte for byte the same inode, no temporary file, whichever side fails and at whichever step.
// Without rename-exchange and hard links (exFAT, FAT) too, where the old public file is set
// aside under a name of the library's own while the new one takes its place.
void ExpectBothFilesOrNeither(bool withoutExchangeOrLinks) {
    const std::vector<FailingCase> cases = {
        {"public folder missing",
         [](const fs::path& f) {
             return std::pair{f / "missing" / "pub.pem", f / "privdir" / "priv.pem"};
         }},
        {"private folder missing",
         [](const fs::path& f) {
             return std::pair{f / "pubdir" / "pub.pem", f / "missing" / "priv.pem"};
         }},
        {"private folder missing, no old public file",
         [](const fs::path& f) {
             return std::pair{f / "pubdir" / "new.pem", f / "missing" / "priv.pem"};
         }},
        {"public path is a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "pubdir" / "folder.pem");
             return std::pair{f / "pubdir" / "folder.pem", f / "privdir" / "priv.pem"};
         }},
        {"private path is a folder",
         [](const fs::path& f) {
             fs::create_directory(f / "privdir" / "folder.pem");
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "folder.pem"};
         }},
        {"private path ends in a slash",
         [](const fs::path& f) {
             return std::pair{f / "pubdir" / "pub.pem", fs::path((f / "privdir").string() + "/")};
         }},
        {"empty public path",
         [](const fs::path& f) {
             return std::pair{fs::path(), f / "privdir" / "priv.pem"};
         }},
        {"public folder read-only",
         [](const fs::path& f) {
             fs::permissions(f / "pubdir", fs::perms::owner_read | fs::perms::owner_exec);
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "priv.pem"};
         },
         true},
        {"private folder read-only",
         [](const fs::path& f) {
             fs::permissions(f / "privdir", fs::perms::owner_read | fs::perms::owner_exec);
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "priv.pem"};
         },
         true},
        {"public path is a FIFO",
         [](const fs::path& f) {
             MakeFifo(f / "pubdir" / "fifo");
             return std::pair{f / "pubdir" / "fifo", f / "privdir" / "priv.pem"};
         }},
        {"private path is a FIFO",
         [](const fs::path& f) {
             MakeFifo(f / "privdir" / "fifo");
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "fifo"};
         }},
        {"public path is a link to a FIFO",
         [](const fs::path& f) {
             MakeFifo(f / "pubdir" / "fifo");
             fs::create_symlink("fifo", f / "pubdir" / "link");
             return std::pair{f / "pubdir" / "link", f / "privdir" / "priv.pem"};
         }},
        {"public path is a device node",
         [](const fs::path& f) {
             MakeNullDevice(f / "pubdir" / "null");
             return std::pair{f / "pubdir" / "null", f / "privdir" / "priv.pem"};
         },
         false, true},
        {"private path is a device node",
         [](const fs::path& f) {
             MakeNullDevice(f / "privdir" / "null");
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "null"};
         },
         false, true},
        {"both paths name the same file",
         [](const fs::path& f) {
             fs::create_symlink("../pubdir/pub.pem", f / "privdir" / "same.pem");
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "same.pem"};
         }},
        {"both paths are hard links of one file",
         [](const fs::path& f) {
             fs::create_hard_link(f / "pubdir" / "pub.pem", f / "privdir" / "link.pem");
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "link.pem"};
         }},
        {"both paths are hard links of one file in one folder",
         [](const fs::path& f) {
             fs::create_hard_link(f / "pubdir" / "pub.pem", f / "pubdir" / "link.pem");
             return std::pair{f / "pubdir" / "pub.pem", f / "pubdir" / "link.pem"};
         }},
        // The temporary files are both written, the public file is already in place, and only
        // then is the private file refused its place: in a sticky folder, a file of another
        // user may not be renamed over. The public target gets its old file back.
        {"private file refused its place after the public one was put in place",
         [](const fs::path& f) {
             fs::permissions(f / "privdir", fs::perms::all | fs::perms::sticky_bit);
             ::chown((f / "privdir").c_str(), 0, 0);
             ::chown((f / "privdir" / "priv.pem").c_str(), 0, 0);
             return std::pair{f / "pubdir" / "pub.pem", f / "privdir" / "priv.pem"};
         },
         true, true},
        {"private file refused its place, no old public file",
         [](const fs::path& f) {
             fs::permissions(f / "privdir", fs::perms::all | fs::perms::sticky_bit);
             ::chown((f / "privdir").c_str(), 0, 0);
             ::chown((f / "privdir" / "priv.pem").c_str(), 0, 0);
             return std::pair{f / "pubdir" / "new.pem", f / "privdir" / "priv.pem"};
         },
         true, true},
    };
    const bool root = ::getuid() == 0;
    for (const FailingCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("[ skipped ] %s: needs root\n", c.name);
            continue;
        }
        const fs::path folder = FreshFolder("both-or-neither");
        fs::create_directory(folder / "pubdir");
        fs::create_directory(folder / "privdir");
        WriteFile(folder / "pubdir" / "pub.pem", kOldPublic);
        WriteFile(folder / "privdir" / "priv.pem", kOldPrivate);
        if (c.unprivileged && root) {
            // The unprivileged child owns the folders and the old files.
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                ::lchown(entry.path().c_str(), kNobody, kNobody);
            }
            ::chown(folder.c_str(), kNobody, kNobody);
        }
        const auto [pub, priv] = c.arrange(folder);
        const auto before = Snapshot(folder);
        const int result = InChild([&, &pub = pub, &priv = priv] {
            if (c.unprivileged && !DropRoot()) {
                return 99;
            }
            const WithoutExchange faults(withoutExchangeOrLinks);
            return rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Snapshot(folder), before) << "a file was created, changed or left behind";
        fs::permissions(folder / "pubdir", fs::perms::owner_all, fs::perm_options::add);
        fs::permissions(folder / "privdir", fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder);
    }
}

TEST(FileFaults, BothFilesOrNeither) {
    ExpectBothFilesOrNeither(false);
}

TEST(FileFaults, BothFilesOrNeitherWithoutExchangeOrLinks) {
    ExpectBothFilesOrNeither(true);
}

// Where rename-exchange is missing, or hard links as well, an existing pair is still replaced,
// and so is one side alone; nothing but the two files is left in the folders.
TEST(FileFaults, PairReplacedWithoutExchangeOrLinks) {
    struct Case {
        const char* name;
        bool noHardLinks;
        bool oldPublic;
        bool oldPrivate;
    };
    const Case cases[] = {
        {"no exchange, old pair", false, true, true},
        {"no exchange nor links, old pair", true, true, true},
        {"no exchange nor links, old public file only", true, true, false},
        {"no exchange nor links, old private file only", true, false, true},
        {"no exchange nor links, no old files", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = FreshFolder("no-exchange");
        fs::create_directory(folder / "pubdir");
        fs::create_directory(folder / "privdir");
        const fs::path pub = folder / "pubdir" / "pub.pem";
        const fs::path priv = folder / "privdir" / "priv.pem";
        if (c.oldPublic) {
            WriteFile(pub, kOldPublic);
        }
        if (c.oldPrivate) {
            WriteFile(priv, kOldPrivate);
        }
        {
            const WithoutExchange faults(true, c.noHardLinks);
            ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
        }
        EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
        EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));
        EXPECT_EQ(FolderNames(folder / "pubdir"), std::vector<std::string>{"pub.pem"});
        EXPECT_EQ(FolderNames(folder / "privdir"), std::vector<std::string>{"priv.pem"});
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
    const int result = InChild([&] {
        return DropRoot() ? rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()) : 99;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(pub), kOldPublic);
    EXPECT_EQ(ReadFile(priv), kOldPrivate);
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
}

// The private key file is readable by its owner alone, whatever the umask and whatever the
// permissions of the file it replaces. A new public file follows the umask; a public file that
// replaces another keeps that file's permissions, and its owner and group where the process
// may set them (as root here).
TEST(FileFaults, FilePermissions) {
    const fs::path folder = FreshFolder("modes");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    };
    WriteFile(priv, kOldPrivate);
    ::chmod(priv.c_str(), 0666);
    const mode_t previous = ::umask(0);
    int result = rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
    ASSERT_EQ(result, 1);
    EXPECT_EQ(modeOf(priv), 0600u);
    EXPECT_EQ(modeOf(pub), 0666u);
    EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));

    const bool root = ::getuid() == 0;
    ::chmod(pub.c_str(), 0640);
    ::chmod(priv.c_str(), 0644);
    if (root) {
        ASSERT_EQ(::chown(pub.c_str(), kNobody, kNobody), 0);
    }
    ::umask(077);
    result = rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
    ::umask(previous);
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
    EXPECT_EQ(modeOf(pub), 0640u);
    EXPECT_EQ(modeOf(priv), 0600u);
    if (root) {
        struct stat info {};
        ASSERT_EQ(::stat(pub.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kNobody);
        EXPECT_EQ(info.st_gid, kNobody);
        ASSERT_EQ(::stat(priv.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << "a new secret belongs to the process that wrote it";
    }
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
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
    if (FolderNames(folder) != names) {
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
    ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    std::uniform_int_distribution<long> delay(0, 3 * cycle + 1000);
    std::mt19937 random(99);
    int torn = 0;
    int replaced = 0;
    int strayTemporaries = 0;
    // Under FIPS a cycle generates 2048 bits, the same file code runs behind it: fewer kills.
    const int kKills = FipsRun() ? 25 : 100;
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
                rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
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
        for (const std::string& name : FolderNames(folder)) {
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
