// Faults of a file system, injected into the file write that the probe links in: the probe's own
// import table entries for the calls the platform layer makes are replaced, so the library runs
// unchanged while the probe decides what the system answers.
//
//   nolinks          CreateHardLinkW fails as on FAT and exFAT (ERROR_INVALID_FUNCTION)
//   public=K[-M]     renames onto the public target fail (ERROR_WRITE_FAULT, which is not
//   private=K[-M]    waited out) from the K-th one on, up to the M-th when given; counted
//                    from 1 over MoveFileExW and SetFileInformationByHandle(FileRenameInfo)
//   in=DIR           the current folder is DIR from the start, and its parent from the first
//                    rename on (as another thread of a host may change it at any moment)
//
// Besides, every rename (of any file) looks whether the public target exists at that moment,
// and every FlushFileBuffers of a folder records that folder's final path.
#ifndef QARVEX_TESTS_WINDOWS_HOST_FILE_FAULTS_H
#define QARVEX_TESTS_WINDOWS_HOST_FILE_FAULTS_H

#include <string>
#include <vector>

namespace file_faults {

// Installs the faults of LIST (comma-separated words as above) for a pair whose targets are
// PUBLIC and PRIVATE; false, with a message, for a word it does not know or a call it cannot
// replace.
bool Install(const char* list, const char* publicPath, const char* privatePath);

// How many renames found the public target missing.
unsigned PublicMissingAtRenames();

// The final paths of the folders flushed, in order.
const std::vector<std::string>& SyncedFolders();

}  // namespace file_faults

#endif  // QARVEX_TESTS_WINDOWS_HOST_FILE_FAULTS_H
