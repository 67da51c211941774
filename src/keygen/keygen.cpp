#include "keygen/keygen.h"

#include "common/call_residue.h"
#include "keygen/key_export.h"
#include "keys/key_consistency.h"
#include "platform/platform.h"

namespace qarvex {
namespace {

// A provider context released on every way out of the scope that acquired it, with every key
// still made in it.
class ContextOwner {
  public:
    ContextOwner() = default;
    ContextOwner(const ContextOwner&) = delete;
    ContextOwner& operator=(const ContextOwner&) = delete;
    ~ContextOwner() {
        if (provider_ != 0) {
            platform::ReleaseContext(provider_, 0);
        }
    }

    bool Acquire() noexcept {
        return platform::AcquireContext(provider_, "", "", platform::PROV_RSA_AES, 0) ||
               platform::AcquireContext(provider_, "", "", platform::PROV_RSA_AES,
                                        platform::CRYPT_NEWKEYSET);
    }
    platform::ProviderHandle get() const noexcept { return provider_; }

  private:
    platform::ProviderHandle provider_ = 0;
};

// A generated key destroyed on every way out of the scope that made it.
class KeyOwner {
  public:
    KeyOwner() = default;
    KeyOwner(const KeyOwner&) = delete;
    KeyOwner& operator=(const KeyOwner&) = delete;
    ~KeyOwner() { Destroy(); }

    bool Generate(platform::ProviderHandle provider, std::uint32_t flags) noexcept {
        Destroy();
        return platform::GenKey(provider, platform::AT_KEYEXCHANGE, flags, key_);
    }
    platform::KeyRef get() const noexcept { return key_; }
    void Destroy() noexcept {
        if (key_ != 0) {
            platform::DestroyKey(key_);
            key_ = 0;
        }
    }

  private:
    platform::KeyRef key_ = 0;
};

// What 0 asks for, on every platform: a provider left to its own default may pick a size no
// longer safe for new keys (the Windows providers' key-exchange default is 1,024 bits).
constexpr std::int32_t kDefaultBits = 2048;

// The platform blob of a key, or empty when the platform refuses to export it.
ByteString ExportBlob(platform::KeyRef key, std::uint32_t blobType) {
    std::uint32_t size = 0;
    if (!platform::ExportKey(key, blobType, 0, {}, size) || size == 0) {
        return {};
    }
    ByteString blob(size, 0);
    std::uint32_t written = size;
    if (!platform::ExportKey(key, blobType, 0, blob, written) || written > blob.size()) {
        return {};
    }
    blob.resize(written);
    return blob;
}

// The PKCS #1 text of a private blob whose numbers form one key; empty otherwise. The numbers
// a platform hands out are checked as an import would check them: a platform that loses one of
// them on its way out (libcrypto 3.0 can answer a query for one CRT number with another when
// an allocation fails inside it) would otherwise write a key file that signs wrongly.
ByteString CheckedPrivatePem(ByteView blob) {
    RsaKeyParts parts;
    if (!ParsePrivateKeyBlob(blob, parts) || !PrivateNumbersConsistent(parts)) {
        return {};
    }
    return BuildPrivateKeyPem(parts);
}

ByteString ExportPem(platform::KeyRef key, ExportForm form) {
    if (form == ExportForm::PublicPem) {
        return PublicKeyBlobToPem(ExportBlob(key, platform::PUBLICKEYBLOB));
    }
    return CheckedPrivatePem(ExportBlob(key, platform::PRIVATEKEYBLOB));
}

// Generates a key with the given export flag and makes both PEM texts from it. False when the
// key cannot be generated or either text cannot be made; refused then tells whether the
// platform would not hand out the private blob at all.
bool GenerateTexts(platform::ProviderHandle provider, std::uint32_t sizeFlags,
                   std::uint32_t exportFlag, ByteString& publicPem, ByteString& privatePem,
                   bool& refused) {
    refused = false;
    KeyOwner key;
    if (!key.Generate(provider, sizeFlags | exportFlag)) {
        return false;
    }
    publicPem = ExportPem(key.get(), ExportForm::PublicPem);
    const ByteString privateBlob = ExportBlob(key.get(), platform::PRIVATEKEYBLOB);
    if (privateBlob.empty()) {
        refused = true;
        return false;
    }
    privatePem = CheckedPrivatePem(privateBlob);
    return !publicPem.empty() && !privatePem.empty();
}

}  // namespace

bool IsGeneratedKeySize(std::int32_t bits) noexcept {
    return bits >= kSmallestGeneratedBits && bits <= kLargestGeneratedBits && bits % 8 == 0;
}

ByteString ExportKey(KeyHandle handle, ExportForm form) {
    // Declared first, so that it acts last: after every text and blob has been wiped.
    const CallResidueWiper wiper;
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return {};
    }
    if (form != ExportForm::PublicPem && form != ExportForm::PrivatePem) {
        return {};
    }
    return ExportPem(key, form);
}

std::int32_t GenerateKeyPair(std::int32_t bits, const char* publicPath, const char* privatePath) {
    // The private numbers pass through frames and registers that no byte string owns (the block
    // moves of the C library keep the last bytes they copied in vector registers, which lazy
    // binding saves on the stack). Declared first, so that it acts last: after the key, its
    // context and every text are gone.
    const CallResidueWiper wiper;
    if (publicPath == nullptr || privatePath == nullptr) {
        return 0;
    }
    if (bits == 0) {
        bits = kDefaultBits;
    }
    // Refused before anything is generated: a size the private blob cannot lay out would give
    // a key that is then lost at the export.
    if (!IsGeneratedKeySize(bits)) {
        return 0;
    }
    ContextOwner provider;
    if (!provider.Acquire()) {
        return 0;
    }
    const std::uint32_t sizeFlags = static_cast<std::uint32_t>(bits) << 16;

    // Archivable first: the private half may be exported while the key's handle is open and
    // at no other time. Some providers (Wine's) refuse that export; the key is then destroyed
    // and one more is made exportable in the same context. The context is ephemeral and keeps
    // nothing in a container, so the exportable key is no more exposed than the first.
    ByteString publicPem;
    ByteString privatePem;
    bool refused = false;
    if (!GenerateTexts(provider.get(), sizeFlags, platform::CRYPT_ARCHIVABLE, publicPem, privatePem,
                       refused)) {
        if (!refused || !GenerateTexts(provider.get(), sizeFlags, platform::CRYPT_EXPORTABLE,
                                       publicPem, privatePem, refused)) {
            return 0;
        }
    }
    // Both files or neither: a public key whose private half was not written beside it would
    // take messages that no one can ever decrypt.
    if (!platform::WriteFilePair({publicPath, publicPem, platform::FileAccess::Shared},
                                 {privatePath, privatePem, platform::FileAccess::OwnerOnly})) {
        return 0;
    }
    return 1;
}

}  // namespace qarvex
