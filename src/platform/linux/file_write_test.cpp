// The whole-file write: exact content, atomic replacement, owner-only secrets, and failures
// that leave the folder as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/test_files.h"
#include "platform/linux/file_write_faults.h"
#include "platform/platform.h"

namespace qarvex::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes BytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status; for limits that must not touch
// the test process itself.
int InChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class WriteWholeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qarvex-write-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

TEST_F(WriteWholeFileTest, CreatesAndReplacesWithExactlyTheBytes) {
    const fs::path target = folder_ / "key.pem";
    const Bytes first = {'a', 0x00, '\r', '\n', 0xFF, 'z'};
    ASSERT_TRUE(WriteWholeFile(target.c_str(), first, FileAccess::Shared));
    EXPECT_EQ(ReadFile(target), first);

    const Bytes shorter = BytesOf("xy\n");
    ASSERT_TRUE(WriteWholeFile(target.c_str(), shorter, FileAccess::Shared));
    EXPECT_EQ(ReadFile(target), shorter);

    ASSERT_TRUE(WriteWholeFile(target.c_str(), {}, FileAccess::Shared));
    EXPECT_TRUE(ReadFile(target).empty());
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"key.pem"}) << "no temporary left";
}

TEST_F(WriteWholeFileTest, OwnerOnlyFilesAre0600WhateverTheUmask) {
    const mode_t saved = umask(0);
    const fs::path secret = folder_ / "private.pem";
    const fs::path shared = folder_ / "public.pem";
    // A file that was readable by all loses that when replaced by a secret.
    ASSERT_TRUE(WriteWholeFile(secret.c_str(), BytesOf("old"), FileAccess::Shared));
    EXPECT_EQ(ModeOf(secret), 0666u);
    ASSERT_TRUE(WriteWholeFile(secret.c_str(), BytesOf("new"), FileAccess::OwnerOnly));
    EXPECT_EQ(ModeOf(secret), 0600u);
    umask(022);
    ASSERT_TRUE(WriteWholeFile(shared.c_str(), BytesOf("pub"), FileAccess::Shared));
    EXPECT_EQ(ModeOf(shared), 0644u);
    umask(saved);
}

TEST_F(WriteWholeFileTest, RefusesPathsItCannotWrite) {
    const fs::path plainFile = folder_ / "plain";
    ASSERT_TRUE(WriteWholeFile(plainFile.c_str(), BytesOf("x"), FileAccess::Shared));
    fs::create_directory(folder_ / "sub");
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"missing folder", folder_ / "missing" / "key.pem"},
        {"path is a folder", folder_ / "sub"},
        {"path ends with a slash", fs::path(folder_.string() + "/new/")},
        {"a file used as a folder", plainFile / "key.pem"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(WriteWholeFile(c.path.c_str(), BytesOf("data"), FileAccess::OwnerOnly))
            << c.name;
    }
    EXPECT_FALSE(WriteWholeFile(nullptr, BytesOf("data"), FileAccess::Shared));
    EXPECT_FALSE(WriteWholeFile("", BytesOf("data"), FileAccess::Shared));
    EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{"plain", "sub"}))
        << "no folder created, no temporary left";
    EXPECT_TRUE(fs::is_empty(folder_ / "sub"));
    EXPECT_EQ(ReadFile(plainFile), BytesOf("x"));
}

// Root writes into any folder, so as root the write runs in a child that has dropped to an
// unprivileged user.
TEST_F(WriteWholeFileTest, ReadOnlyFolderFailsAndKeepsTheOldFile) {
    const fs::path target = folder_ / "key.pem";
    ASSERT_TRUE(WriteWholeFile(target.c_str(), BytesOf("old"), FileAccess::Shared));
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    const int status = InChild([&] {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 3;
        }
        return WriteWholeFile(target.c_str(), BytesOf("new"), FileAccess::Shared) ? 1 : 0;
    });
    if (status == 3) {
        GTEST_SKIP() << "running as root without the right to drop to another user";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(target), BytesOf("old"));
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"key.pem"});
}

// A write that fails part way (here the file size limit) leaves the old file whole and removes
// the temporary file.
TEST_F(WriteWholeFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path target = folder_ / "key.pem";
    ASSERT_TRUE(WriteWholeFile(target.c_str(), BytesOf("old content"), FileAccess::OwnerOnly));
    const int status = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        return WriteWholeFile(target.c_str(), Bytes(100000, 'n'), FileAccess::OwnerOnly) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(target), BytesOf("old content"));
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"key.pem"});
}

// The POSIX access list of a file as the kernel keeps it; empty when it has none.
std::string AccessListOf(const fs::path& path) {
    std::string list(1024, '\0');
    const ssize_t size =
        getxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size());
    list.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return list;
}

// A shared file that replaces one with an access list keeps that list: the named user keeps
// its access and the group gains none (the group permission bits show the list's mask). A file
// without a list stays without one, even in a folder whose default list new files inherit.
// The old file may be one the writer cannot read.
TEST_F(WriteWholeFileTest, ReplacedSharedFileKeepsItsAccessList) {
    const fs::path pub = folder_ / "pub.pem";
    const fs::path priv = folder_ / "priv.pem";
    ASSERT_TRUE(WriteWholeFile(pub.c_str(), BytesOf("old"), FileAccess::Shared));
    chmod(pub.c_str(), 0644);
    const std::string setfacl = "setfacl -m u:nobody:r,g::- " + pub.string();
    if (std::system(setfacl.c_str()) != 0) {
        ASSERT_EQ(getxattr(pub.c_str(), "system.posix_acl_access", nullptr, 0), -1);
        ASSERT_TRUE(errno == EOPNOTSUPP) << "setfacl failed on a file system that keeps lists";
        GTEST_SKIP() << "this file system keeps no POSIX access lists";
    }
    const std::string list = AccessListOf(pub);
    ASSERT_FALSE(list.empty());
    const auto writePair = [&](std::string_view content) {
        const Bytes publicBytes = BytesOf(content);
        const Bytes privateBytes = BytesOf("secret");
        return WriteFilePair({pub.c_str(), publicBytes, FileAccess::Shared},
                             {priv.c_str(), privateBytes, FileAccess::OwnerOnly});
    };
    ASSERT_TRUE(writePair("new"));
    EXPECT_EQ(ReadFile(pub), BytesOf("new"));
    EXPECT_EQ(AccessListOf(pub), list);
    EXPECT_EQ(ModeOf(pub), 0644u);

    // Not readable by its owner, the writer: the list is read through a path descriptor.
    chmod(pub.c_str(), 0244);
    const std::string unreadable = AccessListOf(pub);
    const bool root = getuid() == 0;
    if (root) {
        ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(pub.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(priv.c_str(), 65534, 65534), 0);
    }
    const int status = InChild([&] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 3;
        }
        return writePair("newer") ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(AccessListOf(pub), unreadable);
    chmod(pub.c_str(), 0644);
    EXPECT_EQ(ReadFile(pub), BytesOf("newer"));

    const std::string defaults =
        "setfacl -b " + pub.string() + " && setfacl -d -m u:nobody:rw " + folder_.string();
    ASSERT_EQ(std::system(defaults.c_str()), 0);
    const mode_t plainMode = ModeOf(pub);
    ASSERT_TRUE(writePair("newest"));
    EXPECT_EQ(AccessListOf(pub), "") << "a list inherited from the folder's default list";
    EXPECT_EQ(ModeOf(pub), plainMode);
}

// The name the library gives its n-th file when its names come from a counter.
std::string LibraryName(std::uint64_t n) {
    char name[40];
    std::snprintf(name, sizeof name, ".qarvex-%016llx.tmp", static_cast<unsigned long long>(n));
    return name;
}

// The temporary and backup names of a pair never equal either target, whatever the targets'
// names: one character long, or the very names the library is about to choose for itself
// (its names come from a counter here, so the test knows them). A file at such a name that
// is not a target is never replaced or removed either. Every target ends with its own
// content, and nothing else is left in the folder.
TEST_F(WriteWholeFileTest, OwnNamesNeverMeetTheTargets) {
    constexpr std::uint64_t kFirst = 0x5eed00000000;
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        bool firstExists;
        bool secondExists;
        std::vector<std::string> bystanders;
    };
    const std::vector<Case> cases = {
        {"one character, no old files", "a", "b", false, false, {}},
        {"one character, old first file", "a", "b", true, false, {}},
        {"one character, old second file", "b", "a", false, true, {}},
        {"one character, old pair", "b", "a", true, true, {}},
        {"second target is the first name chosen", "pub.pem", LibraryName(kFirst), true, false, {}},
        {"first target is the first name chosen", LibraryName(kFirst), "priv.pem", true, false, {}},
        {"targets are the first two names chosen",
         LibraryName(kFirst),
         LibraryName(kFirst + 1),
         false,
         false,
         {}},
        {"targets are the next names, old pair",
         LibraryName(kFirst + 2),
         LibraryName(kFirst + 3),
         true,
         true,
         {}},
        {"the first names are taken by other files",
         "pub.pem",
         "priv.pem",
         true,
         true,
         {LibraryName(kFirst), LibraryName(kFirst + 1), LibraryName(kFirst + 2)}},
        {"second target is a name chosen later",
         "pub.pem",
         LibraryName(kFirst + 1),
         true,
         false,
         {LibraryName(kFirst)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool noExchange : {false, true}) {
            SCOPED_TRACE(noExchange ? "without rename-exchange nor hard links" : "");
            detail::Faults().predictableNames = kFirst;
            detail::Faults().noRenameFlags = noExchange;
            detail::Faults().noHardLinks = noExchange;
            const fs::path first = folder_ / c.first;
            const fs::path second = folder_ / c.second;
            std::vector<std::string> expected = {c.first, c.second};
            if (c.firstExists) {
                std::ofstream(first) << "old first";
            }
            if (c.secondExists) {
                std::ofstream(second) << "old second";
            }
            for (const std::string& name : c.bystanders) {
                std::ofstream(folder_ / name) << "bystander";
                expected.push_back(name);
            }
            std::sort(expected.begin(), expected.end());
            const Bytes one = BytesOf("first content");
            const Bytes two = BytesOf("second content");
            EXPECT_TRUE(WriteFilePair({first.c_str(), one, FileAccess::Shared},
                                      {second.c_str(), two, FileAccess::OwnerOnly}));
            detail::Faults().predictableNames = 0;
            detail::Faults().noRenameFlags = false;
            detail::Faults().noHardLinks = false;
            EXPECT_EQ(ReadFile(first), one);
            EXPECT_EQ(ReadFile(second), two);
            for (const std::string& name : c.bystanders) {
                EXPECT_EQ(ReadFile(folder_ / name), BytesOf("bystander")) << name;
            }
            EXPECT_EQ(FolderNames(folder_), expected);
            for (const std::string& name : FolderNames(folder_)) {
                fs::remove(folder_ / name);
            }
        }
    }
}

}  // namespace
}  // namespace qarvex::platform
