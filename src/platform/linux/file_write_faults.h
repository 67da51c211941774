// Faults, pauses and predictable names that the tests of the file writes put in the way, in
// place of file systems, loads and coincidences they cannot make on demand. Internal to the
// library and its tests: nothing is exported, nothing is read from the environment, and every
// field at its initial value leaves the writes as they are in use.
#ifndef QARVEX_PLATFORM_LINUX_FILE_WRITE_FAULTS_H
#define QARVEX_PLATFORM_LINUX_FILE_WRITE_FAULTS_H

#include <atomic>
#include <cstdint>

namespace qarvex::platform::detail {

struct FileWriteFaults {
    // renameat2 with RENAME_EXCHANGE or RENAME_NOREPLACE gives EINVAL, as on exFAT or FAT.
    std::atomic<bool> noRenameFlags{false};
    // linkat gives EPERM, as on a file system without hard links.
    std::atomic<bool> noHardLinks{false};
    // Opening a folder's lock descriptor fails with this error (EMFILE, ENOLCK, ...); 0: no fault.
    std::atomic<int> lockOpenError{0};
    // Added to each sync of a folder after its renames, in milliseconds: a slow disk.
    std::atomic<int> folderSyncPauseMs{0};
    // Writing the content of a temporary file fails with this error (ENOSPC: a full disk,
    // EDQUOT, EIO); 0: no fault.
    std::atomic<int> stagedWriteError{0};
    // How long a call waits for a folder lock, in milliseconds.
    std::atomic<int> lockPatienceMs{10000};
    // Called once the folder locks of a pair are held, before its first rename.
    std::atomic<void (*)()> whileLocked{nullptr};
    // Nonzero: the library's own file names come from this counter, one after the other,
    // instead of the random source, so that a test can put files at the names it will choose.
    std::atomic<std::uint64_t> predictableNames{0};
};

// The one set of faults of the process.
FileWriteFaults& Faults() noexcept;

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_FILE_WRITE_FAULTS_H
