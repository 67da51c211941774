// encrypt, decrypt, sign and verify: where their values come from, the checks that name a cause
// the library does not report, and the library call.
#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "codec/base64.h"
#include "commands.h"
#include "conversions.h"
#include "failure.h"
#include "keys.h"
#include "text_io.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

void ExpectOperands(const ParsedArguments& args, std::size_t least, std::size_t most) {
    const auto& operands = args.operands();
    if (operands.size() < least) {
        Usage("missing arguments");
    }
    if (operands.size() > most) {
        Usage("too many arguments: " + std::string(operands[most]));
    }
}

// A value from its option's file, from the operand at index, or else from standard input.
Source ValueSource(const ParsedArguments& args, std::string_view option, std::size_t index) {
    if (const auto file = args.Value(option)) {
        return Source::File(*file);
    }
    if (index < args.operands().size()) {
        return Source::Argument(args.operands()[index]);
    }
    return Source::StandardInput();
}

// Base64 with every blank and line break removed, so wrapped output of other tools is taken.
ByteString CompactBase64(const Source& source, std::string_view what) {
    const ByteString raw = ReadSource(source, Entry::Base64, what);
    ByteString compact;
    for (const std::uint8_t c : raw) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact.push_back(c);
        }
    }
    if (compact.empty()) {
        Fail(std::string(what) + " is empty");
    }
    return compact;
}

std::string Shown(std::uint8_t c) {
    if (c >= 0x21 && c < 0x7F) {
        std::string shown = "\"";
        shown += static_cast<char>(c);
        shown += '"';
        return shown;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return "the byte " + std::string(hex);
}

// Why a compacted text is not Base64 (padding optional, as the library reads it); empty if it is.
std::string Base64Fault(ByteView text, const Source& source) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t data = text.size();
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') {
        --data;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(text[i]);
        if (i < data ? kAlphabet.find(c) == kAlphabet.npos : c != '=') {
            std::string fault = "it holds ";
            fault += Shown(text[i]);
            fault += " at character ";
            fault += Grouped(i + 1);
            fault += ", which Base64 does not use";
            const bool binary = std::any_of(text.begin(), text.end(),
                                            [](std::uint8_t b) { return b < 0x20 || b >= 0x7F; });
            if (binary && source.kind == Source::Kind::File) {
                fault += " (for a binary file, give its Base64: " +
                         Base64OfFile(CommandWord(source.value)) + ")";
            }
            return fault;
        }
    }
    if (data % 4 == 1 || (data < text.size() && text.size() % 4 != 0)) {
        return "its " + Grouped(text.size()) +
               " characters do not make whole Base64 groups (a character is missing or extra)";
    }
    return {};
}

std::string Bytes(std::size_t count) {
    return Grouped(count) + (count == 1 ? " byte" : " bytes");
}

// What keeps `base64` from being one block of the key's size, to follow "the ciphertext" or "the
// signature": "is not Base64: ..." or "is 3,000 bytes; a 2048-bit key" + sizeRule + "256".
// Empty when it could be one.
std::string BlockFault(ByteView base64, const Source& source, const Key& key,
                       std::string_view sizeRule) {
    const std::string fault = Base64Fault(base64, source);
    if (!fault.empty()) {
        return "is not Base64: " + fault;
    }
    const std::size_t length = Base64Decode(base64).size();
    if (length == key.bytes()) {
        return {};
    }
    return "is " + Bytes(length) + "; " + SizedPhrase(static_cast<std::int64_t>(key.bits())) +
           " key" + std::string(sizeRule) + Grouped(key.bytes());
}

// KEYFILE and the one value of encrypt, decrypt and sign: the value is the second operand, or
// the file that --in names; at most one of the two is standard input.
struct KeyAndValue {
    std::string_view keyPath;
    Source value;
};

KeyAndValue KeyAndOneValue(const ParsedArguments& args) {
    ExpectOperands(args, 1, args.Has("in") ? 1 : 2);
    const KeyAndValue parts{args.operands()[0], ValueSource(args, "in", 1)};
    ExpectOneStandardInput({Source::File(parts.keyPath), parts.value});
    return parts;
}

int PrintResult(std::string_view result, const ParsedArguments& args) {
    WriteResult(result, args.Has("no-newline"));
    return kOk;
}

}  // namespace

int Encrypt(const ParsedArguments& args) {
    const auto [keyPath, textSource] = KeyAndOneValue(args);
    const Key key = LoadPublicKey(keyPath);
    const ByteString message = ReadSource(textSource, Entry::Line, "the text");
    if (message.empty()) {
        // rsa_PiDec gives "" for it, which is also its answer for a failed decryption.
        Fail("the text is empty: its decryption could not be told from a failed one");
    }
    ExpectNoZeroByte(message, "the text");
    const std::size_t limit = key.bytes() - 11;
    if (message.size() > limit) {
        Fail("message too long: " + Bytes(message.size()) + "; at most " + Grouped(limit) +
             " bytes for " + SizedPhrase(static_cast<std::int64_t>(key.bits())) + " key");
    }
    const std::string_view ciphertext = rsa_PuEnc(key.handle(), SecretText(message).c_str());
    if (ciphertext.empty()) {
        Fail("cannot encrypt with " + std::string(keyPath));
    }
    return PrintResult(ciphertext, args);
}

int Decrypt(const ParsedArguments& args) {
    const auto [keyPath, base64Source] = KeyAndOneValue(args);
    const Key key = LoadPrivateKey(keyPath);
    const ByteString base64 = CompactBase64(base64Source, "the ciphertext");
    // The library takes exactly one block of the key's size and says nothing when it is not.
    const std::string fault = BlockFault(base64, base64Source, key, " needs exactly ");
    if (!fault.empty()) {
        Fail("cannot decrypt: the ciphertext " + fault);
    }
    const std::string_view plaintext = rsa_PiDec(key.handle(), SecretText(base64).c_str());
    if (plaintext.empty()) {
        Fail("cannot decrypt: the ciphertext was not made for " + std::string(keyPath) +
             ", is damaged, or holds an empty text");
    }
    return PrintResult(plaintext, args);
}

int Sign(const ParsedArguments& args) {
    const auto [keyPath, textSource] = KeyAndOneValue(args);
    const Key key = LoadPrivateKey(keyPath);
    const ByteString message = ReadSource(textSource, Entry::Line, "the text");
    ExpectNoZeroByte(message, "the text");
    const std::string_view signature = rsa_Sign(key.handle(), SecretText(message).c_str());
    if (signature.empty()) {
        Fail("cannot sign with " + std::string(keyPath));
    }
    return PrintResult(signature, args);
}

namespace {

// TEXT and SIGNATURE in the order of the operands after the key: the one that its option names
// a file for is skipped, and a value with no operand left comes from standard input.
struct VerifyInputs {
    std::string_view keyPath;
    Source text;
    Source signature;
};

VerifyInputs VerifyOperands(const ParsedArguments& args) {
    const std::size_t values = (args.Has("in") ? 0 : 1) + (args.Has("sig") ? 0 : 1);
    ExpectOperands(args, 1, 1 + values);
    const std::size_t textIndex = 1;
    const std::size_t signatureIndex = args.Has("in") ? 1 : 2;
    const VerifyInputs inputs{args.operands()[0], ValueSource(args, "in", textIndex),
                              ValueSource(args, "sig", signatureIndex)};
    ExpectOneStandardInput({Source::File(inputs.keyPath), inputs.text, inputs.signature});
    return inputs;
}

// Exit 0 valid, 1 invalid; everything that keeps the check from being made (wrong usage, a key
// that cannot be read, a text that cannot be passed, a SIGNATURE that cannot be one) exits 2,
// as gpg --verify does, so that a script tells a forged or damaged signature from a broken
// setup.
int CheckSignature(const ParsedArguments& args) {
    const auto [keyPath, textSource, signatureSource] = VerifyOperands(args);
    const Key key = LoadPublicKey(keyPath);
    const ByteString message = ReadSource(textSource, Entry::Line, "the text");
    ExpectNoZeroByte(message, "the text");
    const ByteString signature = CompactBase64(signatureSource, "the signature");
    // The library answers only valid or not; a text that cannot be a signature for this key is
    // named instead.
    const std::string fault =
        BlockFault(signature, signatureSource, key, "'s signatures are exactly ");
    if (!fault.empty()) {
        Fail("the signature " + fault);
    }
    const bool valid =
        rsa_Check(key.handle(), SecretText(message).c_str(), SecretText(signature).c_str()) == 1;
    WriteResult(valid ? "valid" : "invalid", false);
    return valid ? kOk : kFailed;
}

}  // namespace

int Verify(const ParsedArguments& args) {
    try {
        return CheckSignature(args);
    } catch (Failure& failure) {
        failure.status = kNotChecked;
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure{kNotChecked, "out of memory"};
    }
}

}  // namespace qarvex::cli
