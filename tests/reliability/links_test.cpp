// rsa_GetKey at paths that are symbolic links: a link stays a link and the file it leads to is
// replaced, through chains and dangling links, but only where the kernel itself would follow
// the link for the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "common/test_fips.h"
#include "file_checks.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

namespace fs = std::filesystem;

// A symbolic link at either path stays a link: the file it leads to is replaced, through any
// chain of links, and a link that leads nowhere yet names the file to create.
TEST(FileFaults, LinksAreFollowedAndStayLinks) {
    struct LinkCase {
        const char* name;
        bool publicSide;
        bool dangling;
        bool chain;
    };
    const LinkCase cases[] = {
        {"public path is a link", true, false, false},
        {"private path is a link", false, false, false},
        {"public path is a dangling link", true, true, false},
        {"private path is a dangling link", false, true, false},
        {"private path is a chain of two links", false, false, true},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = FreshFolder("links");
        fs::create_directory(folder / "keys");
        fs::create_directory(folder / "links");
        const fs::path target = folder / "keys" / (c.publicSide ? "pub.pem" : "priv.pem");
        if (!c.dangling) {
            WriteFile(target, c.publicSide ? kOldPublic : kOldPrivate);
        }
        const fs::path link = folder / "links" / "key.pem";
        const fs::path linkText = fs::path("..") / "keys" / target.filename();
        if (c.chain) {
            fs::create_symlink(linkText, folder / "links" / "middle.pem");
            fs::create_symlink("middle.pem", link);
        } else {
            fs::create_symlink(linkText, link);
        }
        const fs::path other = folder / (c.publicSide ? "priv.pem" : "pub.pem");
        const fs::path pub = c.publicSide ? link : other;
        const fs::path priv = c.publicSide ? other : link;
        ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), c.chain ? fs::path("middle.pem") : linkText);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        if (c.publicSide) {
            EXPECT_TRUE(IsWholePublicKey(ReadFile(target)));
        } else {
            EXPECT_TRUE(IsWholePrivateKey(ReadFile(target)));
            EXPECT_EQ(fs::status(target).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_EQ(FolderNames(folder / "keys"),
                  std::vector<std::string>{target.filename().string()});
        EXPECT_EQ(FolderNames(folder / "links"),
                  c.chain ? (std::vector<std::string>{"key.pem", "middle.pem"})
                          : std::vector<std::string>{"key.pem"});
        fs::remove_all(folder);
    }
}

// A link is followed only where the kernel would follow it for this process with
// fs.protected_symlinks on: not a link in a sticky folder that everyone may write (the
// system's shared temporary folder) owned by neither the caller nor the folder's owner, which
// another user may have planted there. Such a path answers 0, and the file it leads to stays
// as it was, whatever the machine's setting. As root, which the planted links aim at.
TEST(FileFaults, LinksPlantedInSharedStickyFoldersAreNotFollowed) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root, to give the links and folders other owners";
    }
    const uid_t root = 0;
    struct Case {
        const char* name;
        uid_t linkOwner;
        uid_t folderOwner;
        fs::perms folderMode;
        bool publicSide;
        bool followed;
    };
    const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
    const fs::perms sticky = shared & ~fs::perms::others_write;
    const Case cases[] = {
        {"public link of another user in a shared sticky folder", kNobody, root, shared, true,
         false},
        {"private link of another user in a shared sticky folder", kNobody, root, shared, false,
         false},
        {"link of the folder's owner", kNobody, kNobody, shared, true, true},
        {"link of the caller", root, kNobody, shared, true, true},
        {"folder not sticky", kNobody, root, fs::perms::all, true, true},
        {"sticky folder that not everyone may write", kNobody, root, sticky, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = FreshFolder("planted-links");
        const fs::path tmp = folder / "tmp";
        fs::create_directory(tmp);
        const fs::path victim = folder / "victim.conf";
        WriteFile(victim, "victim\n");
        const fs::path link = tmp / "key.pem";
        fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::chown(tmp.c_str(), c.folderOwner, c.folderOwner), 0);
        fs::permissions(tmp, c.folderMode);
        const fs::path other = folder / "other.pem";
        const fs::path pub = c.publicSide ? link : other;
        const fs::path priv = c.publicSide ? other : link;
        const auto before = Snapshot(folder);
        const int result = rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
        if (c.followed) {
            EXPECT_EQ(result, 1);
            EXPECT_NE(ReadFile(victim), "victim\n");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Snapshot(folder), before) << "the planted link was followed";
        }
        EXPECT_TRUE(fs::is_symlink(link));
        fs::remove_all(folder);
    }
    // A chain whose second link is the planted one.
    const fs::path folder = FreshFolder("planted-chain");
    fs::create_directory(folder / "mine");
    fs::create_directory(folder / "tmp");
    WriteFile(folder / "victim.conf", "victim\n");
    fs::create_symlink(folder / "victim.conf", folder / "tmp" / "planted.pem");
    ASSERT_EQ(::lchown((folder / "tmp" / "planted.pem").c_str(), kNobody, kNobody), 0);
    fs::permissions(folder / "tmp", shared);
    fs::create_symlink("../tmp/planted.pem", folder / "mine" / "pub.pem");
    const auto before = Snapshot(folder);
    EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), (folder / "mine" / "pub.pem").c_str(),
                         (folder / "mine" / "priv.pem").c_str()),
              0);
    EXPECT_EQ(Snapshot(folder), before);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace qarvex::reliability
