// Runs the Windows platform layer's file write on its own, which the DLL reaches only through
// key generation:
//
//   qarvex_file_probe PATH shared|owner CONTENT   writes CONTENT's bytes to PATH
//
// Exit status 0 when the write reported success, 1 when it reported failure, 2 for a usage or
// file problem of the probe itself.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[2], "shared") != 0 && std::strcmp(argv[2], "owner") != 0)) {
        std::fprintf(stderr, "usage: qarvex_file_probe PATH shared|owner CONTENT\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[3], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "qarvex_file_probe: cannot read %s\n", argv[3]);
        return 2;
    }
    std::vector<std::uint8_t> content;
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file)) {
        content.push_back(static_cast<std::uint8_t>(ch));
    }
    std::fclose(file);
    const auto access = std::strcmp(argv[2], "owner") == 0 ? qarvex::platform::FileAccess::OwnerOnly
                                                           : qarvex::platform::FileAccess::Shared;
    return qarvex::platform::WriteWholeFile(argv[1], content, access) ? 0 : 1;
}
