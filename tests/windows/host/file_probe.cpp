// Runs the Windows platform layer's file write on its own, which the DLL reaches only through
// key generation:
//
//   qarvex_file_probe PATH shared|owner CONTENT   writes CONTENT's bytes to PATH
//   qarvex_file_probe pair PUBLIC PRIVATE PUBLIC_CONTENT PRIVATE_CONTENT
//                                                 writes both as key generation does: PUBLIC
//                                                 shared, PRIVATE owner-only, both or neither
//
// Exit status 0 when the write reported success, 1 when it reported failure, 2 for a usage or
// file problem of the probe itself.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    using qarvex::platform::FileAccess;
    if (argc == 6 && std::strcmp(argv[1], "pair") == 0) {
        std::vector<std::uint8_t> publicContent;
        std::vector<std::uint8_t> privateContent;
        if (!ReadBytes(argv[4], publicContent) || !ReadBytes(argv[5], privateContent)) {
            return 2;
        }
        return qarvex::platform::WriteFilePair({argv[2], publicContent, FileAccess::Shared},
                                               {argv[3], privateContent, FileAccess::OwnerOnly})
                   ? 0
                   : 1;
    }
    if (argc != 4 || (std::strcmp(argv[2], "shared") != 0 && std::strcmp(argv[2], "owner") != 0)) {
        std::fprintf(stderr,
                     "usage: qarvex_file_probe PATH shared|owner CONTENT\n"
                     "       qarvex_file_probe pair PUBLIC PRIVATE PUBLIC_CONTENT "
                     "PRIVATE_CONTENT\n");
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
