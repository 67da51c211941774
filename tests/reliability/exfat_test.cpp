// rsa_GetKey on an exFAT file system, as USB sticks and memory cards carry: names are compared
// without regard to case, and there is neither rename-exchange nor hard links (exfat-fuse over
// a loop device, as a desktop mounts a stick). Two spellings of one name are refused, and an
// existing pair is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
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

// Runs a shell command; whether it exited 0, with what it printed.
bool RunCommand(const std::string& command, std::string* output = nullptr) {
    std::fflush(nullptr);
    FILE* const pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string text;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        text += chunk.data();
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveProgram(const char* name) {
    const std::string program(name);
    return RunCommand("command -v " + program + " || test -x /usr/sbin/" + program);
}

// Every entry below a folder with its content. Inode numbers are left out: exfat-fuse gives
// one file a new number for each spelling of its name.
std::map<std::string, std::string> NamesAndContents(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? ReadFile(entry.path()) : std::string("folder");
    }
    return entries;
}

// A fresh 8 MiB exFAT file system mounted at mount(), for the test's lifetime; skipped with the
// reason when this machine cannot make one (not root, no loop device, no exfat-fuse).
class ExFat : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root, to attach a loop device and mount a file system";
        }
        for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
            if (!HaveProgram(program)) {
                GTEST_SKIP() << program << " is missing (tools/deps/reliability.txt lists it)";
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no /dev/fuse on this machine";
        }
        folder_ = FreshFolder("exfat");
        const fs::path image = folder_ / "stick.img";
        mount_ = folder_ / "stick";
        fs::create_directory(mount_);
        std::string output;
        if (!RunCommand("truncate -s 8M " + image.string() + " && mkfs.exfat " + image.string(),
                        &output)) {
            GTEST_SKIP() << "cannot make an exFAT image: " << output;
        }
        if (!RunCommand("losetup --find --show " + image.string(), &output)) {
            GTEST_SKIP() << "no loop device to be had: " << output;
        }
        device_ = output.substr(0, output.find('\n'));
        // The file system's process outlives the command: its output goes to a file, never to
        // a pipe that closes under it.
        const fs::path log = folder_ / "exfat-fuse.log";
        if (!RunCommand("mount.exfat-fuse " + device_ + " " + mount_.string() + " >" +
                        log.string() + " 2>&1")) {
            GTEST_SKIP() << "cannot mount the exFAT image with exfat-fuse: " << ReadFile(log);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            RunCommand("umount " + mount_.string());
        }
        if (!device_.empty()) {
            RunCommand("losetup -d " + device_);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }
    const fs::path& mount() const { return mount_; }

  private:
    fs::path folder_;
    fs::path mount_;
    std::string device_;
    bool mounted_ = false;
};

// Two spellings of one name, of the file or of its folder, name one entry here: refused, with
// nothing written, whether the file exists already or not. Before, the private key was left
// at the public path and the call answered 1.
TEST_F(ExFat, TwoSpellingsOfOneEntryAreRefused) {
    struct Case {
        const char* name;
        const char* pub;
        const char* priv;
        const char* existing;  // an old file at this path, or none
    };
    const Case cases[] = {
        {"file names differing in case, no old file", "keys/id.pem", "keys/ID.PEM", nullptr},
        {"file names differing in case, old file", "keys/id.pem", "keys/Id.Pem", "keys/id.pem"},
        {"folder names differing in case, no old file", "keys/id.pem", "KEYS/id.pem", nullptr},
        {"both differing in case, old file", "keys/ID.PEM", "Keys/id.pem", "keys/id.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(mount() / "keys");
        if (c.existing != nullptr) {
            WriteFile(mount() / c.existing, kOldPublic);
        }
        const auto before = NamesAndContents(mount());
        EXPECT_EQ(
            rsa_GetKey(QuickGeneratedBits(), (mount() / c.pub).c_str(), (mount() / c.priv).c_str()),
            0);
        EXPECT_EQ(NamesAndContents(mount()), before);
        fs::remove_all(mount() / "keys");
    }
}

// Without rename-exchange or hard links an old pair is still replaced, and a new pair made;
// distinct names in one folder are not taken for one.
TEST_F(ExFat, PairsAreMadeAndReplaced) {
    const fs::path pub = mount() / "id.pub.pem";
    const fs::path priv = mount() / "id.pem";
    ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
    EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
    ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
    EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));
    EXPECT_EQ(FolderNames(mount()), (std::vector<std::string>{"id.pem", "id.pub.pem"}));
}

// A target whose name is, ignoring case, the very name the library is about to give its own
// temporary file (its names come from a counter here): the library takes another name, and
// the pair lands whole at its two paths.
TEST_F(ExFat, OwnNamesNeverMeetATargetIgnoringCase) {
    constexpr std::uint64_t kFirst = 0xabcdef0000;
    char upper[40];
    std::snprintf(upper, sizeof upper, ".QARVEX-%016llX.TMP",
                  static_cast<unsigned long long>(kFirst));
    const fs::path pub = mount() / "id.pub.pem";
    const fs::path priv = mount() / upper;
    WriteFile(pub, kOldPublic);
    {
        const FaultSetting<std::uint64_t> names(platform::detail::Faults().predictableNames,
                                                kFirst);
        ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    }
    EXPECT_TRUE(IsWholePublicKey(ReadFile(pub)));
    EXPECT_TRUE(IsWholePrivateKey(ReadFile(priv)));
    EXPECT_EQ(FolderNames(mount()), (std::vector<std::string>{upper, "id.pub.pem"}));
}

}  // namespace
}  // namespace qarvex::reliability
