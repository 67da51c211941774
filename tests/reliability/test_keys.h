// Keys and folders shared by the reliability tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qarvex::reliability {

struct KeyTexts {
    std::string publicPem;
    std::string privatePem;
};

// One 1024-bit pair for the whole process, made by the library itself.
const KeyTexts& LibraryKeys();

// An empty folder of this process under the system's temporary folder.
std::filesystem::path FreshFolder(std::string_view name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace qarvex::reliability
