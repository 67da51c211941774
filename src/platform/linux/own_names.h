// The library's own files beside a target: the temporary file that holds the new content, the
// name under which an old file waits until the pair is in place, the probe that asks a folder
// how it compares names. Their names never equal a target's, however the folder compares
// names, and they are made exclusively, so no file of anyone else is ever replaced or removed
// through them.
#ifndef QARVEX_PLATFORM_LINUX_OWN_NAMES_H
#define QARVEX_PLATFORM_LINUX_OWN_NAMES_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qarvex::platform::detail {

// The names that the library's own names must avoid: the targets' names in their folders.
struct Targets {
    std::string_view first;
    std::string_view second;
};

// Whether two names are one for a folder that ignores case. The library's own names are made
// of ASCII letters other than k and s, digits and punctuation, which no case folding of Linux
// file systems (FAT, exFAT, ext4 casefold, CIFS) maps anything else to: to compare them with
// any name, ASCII case is all that matters.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

// A name of the library's own, ".qarvex-<16 hex digits><suffix>", that equals neither target
// ignoring case; whether it is free in the folder is for the call that makes it to find out.
std::string OwnName(const Targets& avoid, std::string_view suffix = ".tmp");

// Creates an empty file of the library's own in `folder`, ".qarvex-<16 hex digits><suffix>"
// (the suffix ".tmp", or for a probe "-" and a target's name), with O_EXCL, under a name that
// equals neither target ignoring case. Its name goes to `name`; the descriptor, open for
// writing, is returned, or -1 with errno set (ENAMETOOLONG when the suffix makes the name too
// long).
int CreateOwnFile(int folder, const Targets& avoid, std::string& name, mode_t mode,
                  std::string_view suffix = ".tmp");

// renameat2 and linkat, through which the tests put their faults (file_write_faults.h).
int RenameWithFlags(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
int LinkAt(int fromFolder, const char* from, int toFolder, const char* to);

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_OWN_NAMES_H
