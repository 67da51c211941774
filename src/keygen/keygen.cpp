#include "keygen/keygen.h"

#include "keygen/key_export.h"
#include "platform/platform.h"

namespace qarvex {
namespace {

// Frees the handle on every way out of the scope that made it.
class HandleOwner {
  public:
    explicit HandleOwner(KeyHandle handle) noexcept : handle_(handle) {}
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    ~HandleOwner() { Release(); }

    KeyHandle get() const noexcept { return handle_; }
    void Release() noexcept {
        if (handle_ != 0) {
            FreeKeyHandle(handle_);
            handle_ = 0;
        }
    }

  private:
    KeyHandle handle_;
};

bool AcquireKeyContainer(platform::ProviderHandle& provider) noexcept {
    return platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES, 0) ||
           platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES,
                                    platform::CRYPT_NEWKEYSET);
}

// The platform takes the size in 16 bits; anything wider would be cut to its low bits and
// silently give a key of another size.
constexpr std::int32_t kLargestBits = 0xFFFF;

// What 0 asks for, on every platform: a provider left to its own default may pick a size no
// longer safe for new keys (the Windows providers' key-exchange default is 1,024 bits).
constexpr std::int32_t kDefaultBits = 2048;

}  // namespace

ByteString ExportKey(KeyHandle handle, ExportForm form) {
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return {};
    }
    if (form != ExportForm::PublicPem && form != ExportForm::PrivatePem) {
        return {};
    }
    const std::uint32_t blobType =
        form == ExportForm::PublicPem ? platform::PUBLICKEYBLOB : platform::PRIVATEKEYBLOB;
    std::uint32_t size = 0;
    if (!platform::ExportKey(key, blobType, 0, {}, size) || size == 0) {
        return {};
    }
    ByteString blob(size, 0);
    std::uint32_t written = size;
    if (!platform::ExportKey(key, blobType, 0, blob, written)) {
        return {};
    }
    return form == ExportForm::PublicPem ? PublicKeyBlobToPem(blob) : PrivateKeyBlobToPem(blob);
}

std::int32_t GenerateKeyPair(std::int32_t bits, const char* publicPath, const char* privatePath) {
    if (bits < 0 || bits > kLargestBits || publicPath == nullptr || privatePath == nullptr) {
        return 0;
    }
    if (bits == 0) {
        bits = kDefaultBits;
    }
    platform::ProviderHandle provider = 0;
    if (!AcquireKeyContainer(provider)) {
        return 0;
    }
    const std::uint32_t flags = static_cast<std::uint32_t>(bits) << 16 | platform::CRYPT_ARCHIVABLE;
    platform::KeyRef key = 0;
    if (!platform::GenKey(provider, platform::AT_KEYEXCHANGE, flags, key)) {
        platform::ReleaseContext(provider, 0);
        return 0;
    }
    HandleOwner handle(CreateKeyHandle(provider, key));
    if (handle.get() == 0) {
        return 0;
    }

    // Both texts exist before either file is touched, so a key whose private half cannot be
    // exported leaves no lone public file behind.
    const ByteString publicPem = ExportKey(handle.get(), ExportForm::PublicPem);
    const ByteString privatePem = ExportKey(handle.get(), ExportForm::PrivatePem);
    handle.Release();
    if (publicPem.empty() || privatePem.empty()) {
        return 0;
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
