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

// One 2048-bit pair in the forms rsa_GetKey writes (RSA PRIVATE KEY, PUBLIC KEY), read from
// the test data once per process: it signs and encrypts in every run, FIPS included.
const KeyTexts& LibraryKeys();

// The quickest pair that signs and encrypts in this run (QuickFixture), for the soak.
const KeyTexts& QuickKeys();

// An empty folder of this process under the system's temporary folder.
std::filesystem::path FreshFolder(std::string_view name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace qarvex::reliability
