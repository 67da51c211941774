// What the file tests of rsa_GetKey look at: whole key files, matching pairs, folders down to
// the inode, and calls made in a child process.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {

inline constexpr const char* kOldPublic = "old public file\n";
inline constexpr const char* kOldPrivate = "old private file\n";
inline constexpr uid_t kNobody = 65534;

// Runs work in a child process; its exit code, or 128 + the signal that ended it.
inline int InChild(const std::function<int()>& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = work();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Leaves root behind, so that folder permissions hold for this process too.
inline bool DropRoot() {
    return ::getuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
}

inline bool IsWholePublicKey(const std::string& text) {
    const KeyHandle key = rsa_SetPuKey(text.c_str());
    return key != 0 && rsa_Free(key) == 1 && text.ends_with("-----END PUBLIC KEY-----\n");
}

inline bool IsWholePrivateKey(const std::string& text) {
    const KeyHandle key = rsa_SetPiKey(text.c_str());
    return key != 0 && rsa_Free(key) == 1 && text.ends_with("-----END RSA PRIVATE KEY-----\n");
}

// Whether the public file's key is the public half of the private file's key: a signature made
// with the private key checks with the public one.
inline bool IsOnePair(const std::string& publicPem, const std::string& privatePem) {
    const KeyHandle pub = rsa_SetPuKey(publicPem.c_str());
    const KeyHandle priv = rsa_SetPiKey(privatePem.c_str());
    const std::string signature = priv != 0 ? rsa_Sign(priv, "pair") : "";
    const bool matches =
        pub != 0 && !signature.empty() && rsa_Check(pub, "pair", signature.c_str());
    rsa_Free(pub);
    rsa_Free(priv);
    return matches;
}

// Every entry below a folder, links not followed: its type, permissions, owner, inode and,
// for files and links, its content. Equal snapshots mean nothing was created, removed,
// replaced or changed, down to the inode.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string line = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                           std::to_string(info.st_gid) + " inode " + std::to_string(info.st_ino);
        if (S_ISREG(info.st_mode)) {
            line += " " + ReadFile(entry.path());
        } else if (S_ISLNK(info.st_mode)) {
            line += " -> " + std::filesystem::read_symlink(entry.path()).string();
        }
        entries[entry.path().lexically_relative(folder).string()] = line;
    }
    return entries;
}

}  // namespace qarvex::reliability
