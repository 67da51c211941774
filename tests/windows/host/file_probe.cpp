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
//
// Paths and contents are taken as the program's ANSI arguments, as a host passes them. Exit
// status 0 when the write reported success, 1 when it reported failure, 2 for a usage or file
// problem of the probe itself.
// Without wincrypt.h, whose macros would replace the platform layer's constants of the same names.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using qarvex::platform::FileAccess;

// The bytes of a file; false when it cannot be read.
bool ReadBytes(const char* path, std::vector<std::uint8_t>& content) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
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
    if (argc != 4 || (std::strcmp(argv[2], "shared") != 0 && std::strcmp(argv[2], "owner") != 0)) {
        std::fprintf(stderr,
                     "usage: qarvex_file_probe PATH shared|owner CONTENT\n"
                     "       qarvex_file_probe pair PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n"
                     "       qarvex_file_probe held public|private MS|call PUBLIC PRIVATE "
                     "PUBLIC_CONTENT PRIVATE_CONTENT\n"
                     "       qarvex_file_probe impersonating PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n"
                     "       qarvex_file_probe code-page\n");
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
