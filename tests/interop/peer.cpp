/*
 * Implements the peer side: binary file input and output, Base64 and hex codecs, PEM armoring, a
 * temporary folder tied to an object's lifetime, and calls to the openssl command line. Each
 * Openssl method writes its inputs to fixed names ("peer_in", "peer_sig") in the shared ScratchDir
 * and runs openssl through the shell with stderr discarded. It reads "peer_out" back only when the
 * command exits with 0. Because the names are fixed, calls that share one ScratchDir overwrite
 * each other's files and must run one after another.
 */
#include "peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace interop {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Linear search of the alphabet: gives 0 to 63, or -1 for any other character, '=' included.
int Value(char c) {
    for (int i = 0; i < 64; ++i) {
        if (kAlphabet[i] == c) {
            return i;
        }
    }
    return -1;
}

// Runs a command line; true on exit 0. The peer is another party's software: it runs with
// the system's own OpenSSL configuration, never the one a FIPS run gives the library.
bool Run(const std::string& command) {
    // Any non-zero status from std::system, including a shell that could not start, counts as a
    // refusal.
    return std::system(("env -u OPENSSL_CONF " + command + " 2>/dev/null").c_str()) == 0;
}

std::string Q(const std::string& path) {
    // Single quotes make the shell take the path as one word, with spaces and without expansion.
    return "'" + path + "'";
}

}  // namespace

std::string DataDir() {
    return QARVEX_INTEROP_DATA;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes FromBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        throw std::runtime_error("Base64 length not a multiple of 4");
    }
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> v{};
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            // '=' is accepted only in the last group, at positions 2 or 3. For example, "QQ=="
            // gives v = 16,16,0,0, so n = 0x410000 and one byte, 0x41.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                v[static_cast<std::size_t>(j)] = 0;
            } else if (pad > 0 || (v[static_cast<std::size_t>(j)] = Value(c)) < 0) {
                throw std::runtime_error("not Base64: " + text);
            }
        }
        const unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) {
            out.push_back(static_cast<char>(n >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(n));
        }
    }
    return out;
}

std::string ToBase64(const Bytes& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Missing trailing bytes count as zero, and their output characters become '='. One byte
        // 0x41 gives indices 16,16 and so "QQ==".
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

Bytes FromHex(const std::string& hex) {
    Bytes out;
    if (hex == "-") {
        return out;
    }
    // Two digits per byte; an odd trailing digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Armor(const std::string& label, const Bytes& der) {
    const std::string body = ToBase64(der);
    std::string text = "-----BEGIN " + label + "-----\n";
    // Every line holds 64 characters except possibly the last; empty DER gives only the BEGIN and
    // END lines.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        text += body.substr(i, 64) + "\n";
    }
    return text + "-----END " + label + "-----\n";
}

ScratchDir::ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qarvex-interop-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern names the created folder
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ignored);
}

Bytes Openssl::Encrypt(const std::string& spkiPath, const Bytes& message, bool& ok) const {
    WriteFile(dir.File("peer_in"), message);
    ok = Run("openssl pkeyutl -encrypt -pubin -inkey " + Q(spkiPath) +
             " -pkeyopt rsa_padding_mode:pkcs1 -in " + Q(dir.File("peer_in")) + " -out " +
             Q(dir.File("peer_out")));
    // On refusal, nothing is read, so an old peer_out from an earlier call is never returned.
    return ok ? ReadFile(dir.File("peer_out")) : Bytes{};
}

Bytes Openssl::Decrypt(const std::string& privatePath, const Bytes& ciphertext, bool& ok) const {
    WriteFile(dir.File("peer_in"), ciphertext);
    ok = Run("openssl pkeyutl -decrypt -inkey " + Q(privatePath) +
             " -pkeyopt rsa_padding_mode:pkcs1 -in " + Q(dir.File("peer_in")) + " -out " +
             Q(dir.File("peer_out")));
    return ok ? ReadFile(dir.File("peer_out")) : Bytes{};
}

Bytes Openssl::Sign(const std::string& privatePath, const Bytes& message, bool& ok) const {
    WriteFile(dir.File("peer_in"), message);
    ok = Run("openssl dgst -sha256 -sign " + Q(privatePath) + " -out " + Q(dir.File("peer_out")) +
             " " + Q(dir.File("peer_in")));
    return ok ? ReadFile(dir.File("peer_out")) : Bytes{};
}

bool Openssl::Verify(const std::string& spkiPath, const Bytes& message,
                     const Bytes& signature) const {
    WriteFile(dir.File("peer_in"), message);
    WriteFile(dir.File("peer_sig"), signature);
    // stdout goes to /dev/null as well, so the result rests on the exit status alone.
    return Run("openssl dgst -sha256 -verify " + Q(spkiPath) + " -signature " +
               Q(dir.File("peer_sig")) + " " + Q(dir.File("peer_in")) + " >/dev/null");
}

}  // namespace interop
