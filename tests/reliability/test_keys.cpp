#include "test_keys.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qarvex.h"

namespace qarvex::reliability {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path FreshFolder(std::string_view name) {
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("qarvex-reliability-" + std::to_string(::getpid()) + "-" + std::string(name));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

const KeyTexts& LibraryKeys() {
    static const KeyTexts keys = [] {
        const auto folder = FreshFolder("keys");
        const auto pub = folder / "pub.pem";
        const auto priv = folder / "priv.pem";
        if (rsa_GetKey(1024, pub.c_str(), priv.c_str()) != 1) {
            throw std::runtime_error("rsa_GetKey(1024) failed");
        }
        KeyTexts texts{ReadFile(pub), ReadFile(priv)};
        std::filesystem::remove_all(folder);
        return texts;
    }();
    return keys;
}

}  // namespace qarvex::reliability
