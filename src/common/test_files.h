// Folders as tests look at them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qarvex {

// The names in a folder, sorted: what a write leaves behind, temporary files included.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qarvex
