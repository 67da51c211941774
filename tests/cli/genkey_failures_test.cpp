// A write of a key pair that fails after its paths passed every check names its cause: the
// platform records, for the calling thread, which step failed and the system's error, and the
// command line turns that into its message. The faults of the file writes stand in for a full
// disk and for a program that holds the folder's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "common/test_files.h"
#include "genkey_failures.h"
#include "platform/linux/file_write_faults.h"
#include "platform/platform.h"

namespace qarvex::cli {
namespace {

namespace fs = std::filesystem;
using platform::WriteStep;

template <class T>
class Fault {
  public:
    Fault(std::atomic<T>& field, T value) : field_(field), old_(field.exchange(value)) {}
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;
    ~Fault() { field_ = old_; }

  private:
    std::atomic<T>& field_;
    T old_;
};

constexpr std::string_view kPublic = "new public\n";
constexpr std::string_view kPrivate = "new private\n";

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LateWriteFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "qarvex-late-XXXXXX";
        const fs::path base = fs::temp_directory_path();
        std::string pattern = (base / name).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        pub_ = (folder_ / "pub.pem").string();
        priv_ = (folder_ / "priv.pem").string();
        std::ofstream(pub_) << "old public\n";
    }
    void TearDown() override { fs::remove_all(folder_); }

    bool WritePair() {
        return platform::WriteFilePair(
            {pub_.c_str(), Bytes(kPublic), platform::FileAccess::Shared},
            {priv_.c_str(), Bytes(kPrivate), platform::FileAccess::OwnerOnly});
    }
    std::string Cause() { return WriteFailureCause(platform::LastWriteFailure(), pub_, priv_); }

    fs::path folder_;
    std::string pub_;
    std::string priv_;
};

TEST_F(LateWriteFailures, FullDiskAndOtherWriteErrorsAreNamed) {
    for (const int error : {ENOSPC, EDQUOT, EIO}) {
        const std::string text = std::strerror(error);  // "No space left on device", ...
        SCOPED_TRACE(text);
        const Fault<int> fault(platform::detail::Faults().stagedWriteError, error);
        EXPECT_FALSE(WritePair());
        const platform::WriteFailure failure = platform::LastWriteFailure();
        EXPECT_EQ(failure.step, WriteStep::Stage);
        EXPECT_EQ(failure.file, 0);
        EXPECT_EQ(failure.systemError, static_cast<std::uint32_t>(error));
        EXPECT_EQ(Cause(), "cannot write " + pub_ + ": " + text + "; neither file was changed");
        // Nothing was left behind, and the old file is as it was.
        EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{"pub.pem"}));
    }
}

TEST_F(LateWriteFailures, LockHeldByAnotherProgramIsNamed) {
    // Another program's flock on the folder (a script's `flock FOLDER ...`): a descriptor of its
    // own, which this process's writers cannot share.
    const int held = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        const Fault<int> patience(platform::detail::Faults().lockPatienceMs, 200);
        EXPECT_FALSE(WritePair());
    }
    ::close(held);
    const platform::WriteFailure failure = platform::LastWriteFailure();
    EXPECT_EQ(failure.step, WriteStep::LockHeld);
    EXPECT_EQ(failure.lockWaitMs, 200u);
    EXPECT_EQ(Cause(), "another program held the lock on " + pub_ + " and " + priv_ +
                           " for more than 0.2 seconds (flock on their folder, or another "
                           "genkey of the same files); neither file was changed");
    EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{"pub.pem"}));
    // At the library's own patience the message reads in whole seconds.
    EXPECT_NE(WriteFailureCause({WriteStep::LockHeld, 0, 0, 10000}, "a", "b")
                  .find(" for more than 10 seconds "),
              std::string::npos);
}

TEST_F(LateWriteFailures, RecordIsEachThreadsOwnAndClearedByTheNextCall) {
    {
        const Fault<int> fault(platform::detail::Faults().stagedWriteError, ENOSPC);
        EXPECT_FALSE(WritePair());
    }
    // Another thread's successful write neither sees nor clears this thread's record.
    std::thread other([&] {
        EXPECT_EQ(platform::LastWriteFailure().step, WriteStep::None);
        EXPECT_TRUE(WritePair());
    });
    other.join();
    EXPECT_EQ(platform::LastWriteFailure().step, WriteStep::Stage);
    // The second file fails here: the record names it, not the first.
    fs::remove(folder_ / "priv.pem");
    fs::create_directory(folder_ / "priv.pem");
    EXPECT_FALSE(WritePair());
    EXPECT_EQ(platform::LastWriteFailure().step, WriteStep::Resolve);
    EXPECT_EQ(platform::LastWriteFailure().file, 1);
    fs::remove(folder_ / "priv.pem");
    EXPECT_TRUE(WritePair());
    EXPECT_EQ(platform::LastWriteFailure().step, WriteStep::None);
    EXPECT_EQ(Cause(), "");
}

}  // namespace
}  // namespace qarvex::cli
