// Runs the Windows platform layer's file write on its own, which the DLL reaches only through
// key generation:
//
//   qarvex_file_probe PATH shared|owner CONTENT   writes CONTENT's bytes to PATH
//   qarvex_file_probe pair PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 writes both as key generation does: PUBLIC
//                                                 shared, PRIVATE owner-only, both or neither
//   qarvex_file_probe held public|private MS|call PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 the pair, while the named target (which must
//                                                 exist) is held open without delete sharing
//                                                 as a scanner or editor holds it: released by
//                                                 another thread after MS milliseconds, or
//                                                 only after the call returns
//   qarvex_file_probe impersonating PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 the pair from a thread that impersonates
//                                                 (ImpersonateSelf); prints "impersonating"
//                                                 when the thread held a token of its own
//   qarvex_file_probe code-page                   prints the ANSI code page (GetACP)
//   qarvex_file_probe faults LIST PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 the pair under the file system faults of
//                                                 LIST (file_faults.h); prints how many
//                                                 renames found the public target missing
//                                                 ("public-missing N") and each folder synced
//                                                 ("synced PATH")
//   qarvex_file_probe rounds N old-public|none PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 the pair N times, each time from no files or
//                                                 from an old public file alone; prints the
//                                                 calls that answered 0, those that answered 1
//                                                 without leaving both new files, and the
//                                                 rounds that left another file in a target's
//                                                 folder
//   qarvex_file_probe acl-carry OLD FRESH         prints (SDDL) the list that a replacement
//                                                 created with the list FRESH takes over from
//                                                 a file with the list OLD (both SDDL), or
//                                                 "folder's" when it keeps FRESH
//   qarvex_file_probe reparse-tags HEX...         prints, for each reparse tag, whether the
//                                                 file write takes a file carrying it as the
//                                                 file itself ("file") or as a link ("link")
//
// Paths and contents are taken as the program's ANSI arguments, as a host passes them. Exit
// status 0 when the write reported success, 1 when it reported failure, 2 for a usage or file
// problem of the probe itself.
// Without wincrypt.h, whose macros would replace the platform layer's constants of the same names.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "file_rules.h"
#include "platform/platform.h"

namespace {

using qarvex::platform::FileAccess;

// The bytes of a file; false when it cannot be read.
bool ReadBytes(const char* path, std::vector<std::uint8_t>& content, bool quiet = false) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (!quiet)
            std::fprintf(stderr, "qarvex_file_probe: cannot read %s\n", path);
        return false;
    }
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file)) {
        content.push_back(static_cast<std::uint8_t>(ch));
    }
    std::fclose(file);
    return true;
}

// argv[0..3]: PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT. 0, 1 or 2 as the exit status.
int WritePair(char** argv) {
    std::vector<std::uint8_t> publicContent;
    std::vector<std::uint8_t> privateContent;
    if (!ReadBytes(argv[2], publicContent) || !ReadBytes(argv[3], privateContent)) {
        return 2;
    }
    return qarvex::platform::WriteFilePair({argv[0], publicContent, FileAccess::Shared},
                                           {argv[1], privateContent, FileAccess::OwnerOnly})
               ? 0
               : 1;
}

// Opens PATH for reading as an editor does: others may read and write, not delete or rename.
int Held(const char* which, const char* release, char** pair) {
    const char* path = std::strcmp(which, "public") == 0 ? pair[0] : pair[1];
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "qarvex_file_probe: cannot hold %s open\n", path);
        return 2;
    }
    if (std::strcmp(release, "call") == 0) {
        const int status = WritePair(pair);
        CloseHandle(file);
        return status;
    }
    const DWORD milliseconds = static_cast<DWORD>(std::strtoul(release, nullptr, 10));
    std::thread holder([file, milliseconds] {
        Sleep(milliseconds);
        CloseHandle(file);
    });
    const int status = WritePair(pair);
    holder.join();
    return status;
}

int Impersonating(char** pair) {
    if (!ImpersonateSelf(SecurityImpersonation)) {
        std::fprintf(stderr, "qarvex_file_probe: ImpersonateSelf failed (%lu)\n", GetLastError());
        return 2;
    }
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        std::printf("impersonating\n");
        CloseHandle(token);
    }
    const int status = WritePair(pair);
    RevertToSelf();
    return status;
}

int Faults(const char* list, char** pair) {
    if (!file_faults::Install(list, pair[0], pair[1])) {
        return 2;
    }
    const int status = WritePair(pair);
    std::printf("public-missing %u\n", file_faults::PublicMissingAtRenames());
    for (const std::string& folder : file_faults::SyncedFolders()) {
        std::printf("synced %s\n", folder.c_str());
    }
    return status;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    return path.substr(path.find_last_of("\\/") + 1);
}

// Whether FOLDER holds an entry other than the names given.
bool OtherEntries(const std::string& folder, const std::string& one, const std::string& two) {
    WIN32_FIND_DATAA entry{};
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool other = false;
    do {
        const std::string name = entry.cFileName;
        other = other || (name != "." && name != ".." && _stricmp(name.c_str(), one.c_str()) != 0 &&
                          _stricmp(name.c_str(), two.c_str()) != 0);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return other;
}

int Rounds(unsigned rounds, bool oldPublic, char** pair) {
    std::vector<std::uint8_t> publicContent;
    std::vector<std::uint8_t> privateContent;
    if (!ReadBytes(pair[2], publicContent) || !ReadBytes(pair[3], privateContent)) {
        return 2;
    }
    const std::string publicPath = pair[0];
    const std::string privatePath = pair[1];
    unsigned refused = 0;
    unsigned broken = 0;
    unsigned leftovers = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        DeleteFileA(publicPath.c_str());
        DeleteFileA(privatePath.c_str());
        if (oldPublic) {
            std::FILE* file = std::fopen(publicPath.c_str(), "wb");
            if (file == nullptr || std::fputs("old public\n", file) < 0 || std::fclose(file) != 0) {
                return 2;
            }
        }
        const bool written = qarvex::platform::WriteFilePair(
            {publicPath.c_str(), publicContent, FileAccess::Shared},
            {privatePath.c_str(), privateContent, FileAccess::OwnerOnly});
        std::vector<std::uint8_t> publicNow;
        std::vector<std::uint8_t> privateNow;
        const bool pairThere = ReadBytes(publicPath.c_str(), publicNow, true) &&
                               ReadBytes(privatePath.c_str(), privateNow, true) &&
                               publicNow == publicContent && privateNow == privateContent;
        refused += written ? 0 : 1;
        broken += written && !pairThere ? 1 : 0;
        const std::string one = NameOf(publicPath);
        const std::string two = NameOf(privatePath);
        leftovers += OtherEntries(FolderOf(publicPath), one, two) ||
                             OtherEntries(FolderOf(privatePath), one, two)
                         ? 1
                         : 0;
    }
    std::printf("rounds %u answered-0 %u broken %u leftovers %u\n", rounds, refused, broken,
                leftovers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "code-page") == 0) {
        std::printf("%u\n", GetACP());
        return 0;
    }
    if (argc == 6 && std::strcmp(argv[1], "pair") == 0) {
        return WritePair(argv + 2);
    }
    if (argc == 8 && std::strcmp(argv[1], "held") == 0 &&
        (std::strcmp(argv[2], "public") == 0 || std::strcmp(argv[2], "private") == 0)) {
        return Held(argv[2], argv[3], argv + 4);
    }
    if (argc == 6 && std::strcmp(argv[1], "impersonating") == 0) {
        return Impersonating(argv + 2);
    }
    if (argc == 7 && std::strcmp(argv[1], "faults") == 0) {
        return Faults(argv[2], argv + 3);
    }
    if (argc == 8 && std::strcmp(argv[1], "rounds") == 0) {
        return Rounds(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)),
                      std::strcmp(argv[3], "old-public") == 0, argv + 4);
    }
    if (argc == 4 && std::strcmp(argv[1], "acl-carry") == 0) {
        return file_rules::CarryAccessList(argv[2], argv[3]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "reparse-tags") == 0) {
        return file_rules::ReparseTags(argc - 2, argv + 2);
    }
    if (argc != 4 || (std::strcmp(argv[2], "shared") != 0 && std::strcmp(argv[2], "owner") != 0)) {
        std::fprintf(stderr,
                     "usage: qarvex_file_probe PATH shared|owner CONTENT\n"
                     "       qarvex_file_probe pair PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n"
                     "       qarvex_file_probe held public|private MS|call PUBLIC PRIVATE "
                     "PUBLIC_CONTENT PRIVATE_CONTENT\n"
                     "       qarvex_file_probe impersonating PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n"
                     "       qarvex_file_probe code-page\n"
                     "       qarvex_file_probe faults LIST PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n"
                     "       qarvex_file_probe rounds N old-public|none PUBLIC PRIVATE "
                     "PUBLIC_CONTENT PRIVATE_CONTENT\n"
                     "       qarvex_file_probe acl-carry OLD FRESH\n"
                     "       qarvex_file_probe reparse-tags HEX...\n");
        return 2;
    }
    std::vector<std::uint8_t> content;
    if (!ReadBytes(argv[3], content)) {
        return 2;
    }
    const auto access =
        std::strcmp(argv[2], "owner") == 0 ? FileAccess::OwnerOnly : FileAccess::Shared;
    return qarvex::platform::WriteWholeFile(argv[1], content, access) ? 0 : 1;
}
