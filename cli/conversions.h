// The commands that turn a file the library does not read into one it does, as the user's
// shell runs them: a POSIX shell on Linux; on Windows a form that cmd.exe and Windows
// PowerShell 5.1 both run as written, with where each tool comes from.
#pragma once

#include <string>
#include <string_view>

namespace qarvex::cli {

enum class Shells {
    Posix,    // sh, bash, zsh
    Windows,  // cmd.exe and Windows PowerShell 5.1 alike
};

// The shells of the platform this program was built for.
constexpr Shells kNativeShells =
#ifdef _WIN32
    Shells::Windows;
#else
    Shells::Posix;
#endif

// A path as one word of a command in those shells, quoted only when it needs to be.
std::string CommandWord(std::string_view path, Shells shells = kNativeShells);

// Each takes the words of its files (CommandWord) and gives the command text.
std::string OpenSshPrivateToPem(const std::string& in, const std::string& out,
                                Shells shells = kNativeShells);
std::string OpenSshPublicToPem(const std::string& in, const std::string& out,
                               Shells shells = kNativeShells);
std::string Ssh2PublicToPem(const std::string& in, const std::string& openssh,
                            const std::string& out, Shells shells = kNativeShells);
std::string PuttyToPem(const std::string& in, const std::string& out,
                       Shells shells = kNativeShells);
// openssl x509 or req (tool) writing the public key of a certificate or request.
std::string PublicKeyOf(std::string_view tool, bool binary, const std::string& in,
                        const std::string& out, Shells shells = kNativeShells);
std::string Pkcs12Key(const std::string& in, const std::string& out, Shells shells = kNativeShells);
std::string DecryptedKey(bool binary, const std::string& in, const std::string& out,
                         Shells shells = kNativeShells);
// Base64 of a binary file on one line.
std::string Base64OfFile(const std::string& in, Shells shells = kNativeShells);

}  // namespace qarvex::cli
