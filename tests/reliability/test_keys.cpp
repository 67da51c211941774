/*
 * Reads and writes whole files in binary, makes an emptied folder per process and name under the
 * system's temporary folder, and loads fixture key pairs. LibraryKeys and QuickKeys each keep
 * their pair in a function-local static, so only the first call reads files, and a missing or
 * empty file throws there.
 */
#include "test_keys.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/test_fips.h"

namespace qarvex::reliability {

// A file that cannot be opened reads as an empty string, not an error; ReadPair turns that into
// its exception.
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
    // Clears what an earlier run with the same process id left, so the folder starts empty.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

namespace {

KeyTexts ReadPair(const std::string& stem) {
    const std::string fixture = std::string(QARVEX_TEST_DATA) + "/keys/" + stem;
    KeyTexts texts{ReadFile(fixture + ".pub.pem"), ReadFile(fixture + ".pem")};
    if (texts.publicPem.empty() || texts.privatePem.empty()) {
        throw std::runtime_error("the fixture pair " + stem + " is missing");
    }
    return texts;
}

}  // namespace

const KeyTexts& LibraryKeys() {
    static const KeyTexts keys = ReadPair("signature_leading_zero_2048");
    return keys;
}

const KeyTexts& QuickKeys() {
    static const KeyTexts keys = ReadPair(QuickFixture());
    return keys;
}

}  // namespace qarvex::reliability
