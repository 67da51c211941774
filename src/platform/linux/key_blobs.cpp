// Key blobs: the public and private blob layouts read into keys and written from them.
#include <algorithm>
#include <bit>
#include <vector>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace {

using namespace ossl;

constexpr std::uint32_t kBlobVersion = 2;
constexpr std::uint32_t kMagicPublic = 0x31415352;   // "RSA1"
constexpr std::uint32_t kMagicPrivate = 0x32415352;  // "RSA2"
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kMinImportBits = 384;

// The private blob's five prime-related fields are half the modulus width, rounded up: an odd
// width (a 3000-bit key has 375 bytes) keeps room for primes of half the bits plus 4.
constexpr std::size_t HalfWidth(std::size_t width) noexcept {
    return width / 2 + width % 2;
}

constexpr std::size_t PrivateBlobSize(std::size_t width) noexcept {
    return kHeaderSize + 2 * width + 5 * HalfWidth(width);
}

struct BlobHeader {
    std::uint32_t bits = 0;
    std::uint32_t exponent = 0;
};

// Checks everything both blob layouts share; the caller checks the total length.
bool ReadBlobHeader(std::span<const std::uint8_t> blob, std::uint8_t type, std::uint32_t magic,
                    BlobHeader& header) noexcept {
    if (blob.size() < kHeaderSize || blob[0] != type || blob[1] != kBlobVersion || blob[2] != 0 ||
        blob[3] != 0 || ReadLe32(blob, 4) != CALG_RSA_KEYX || ReadLe32(blob, 8) != magic) {
        return false;
    }
    header.bits = ReadLe32(blob, 12);
    header.exponent = ReadLe32(blob, 16);
    // An even or unit exponent makes no RSA key; such a blob is refused, not imported.
    return header.bits >= kMinImportBits && header.bits <= kMaxBits && header.bits % 8 == 0 &&
           header.exponent >= 3 && header.exponent % 2 == 1;
}

// The modulus must fill its field (a zero top byte would make the block size disagree with
// the blob's bit length) and be odd, as every product of two odd primes is.
bool ModulusFieldUsable(std::span<const std::uint8_t> modulus) noexcept {
    return !modulus.empty() && modulus.back() != 0 && (modulus.front() & 1) != 0;
}

// The blob's little-endian number fields as OSSL_PARAM numbers, which are in the host's byte
// order: on a little-endian host the fields themselves (read only by libcrypto), elsewhere
// reversed copies that are wiped when this goes out of scope.
class NativeFields {
  public:
    explicit NativeFields(std::span<const std::uint8_t> blob) : blob_(blob) {
        if constexpr (std::endian::native != std::endian::little) {
            copy_.assign(blob.begin(), blob.end());
        }
    }
    NativeFields(const NativeFields&) = delete;
    NativeFields& operator=(const NativeFields&) = delete;
    ~NativeFields() {
        if (!copy_.empty()) {
            OPENSSL_cleanse(copy_.data(), copy_.size());
        }
    }

    OSSL_PARAM Number(const char* name, std::size_t offset, std::size_t size) {
        if constexpr (std::endian::native == std::endian::little) {
            // OSSL_PARAM has no const form; EVP_PKEY_fromdata only reads its numbers.
            return OSSL_PARAM_construct_BN(name, const_cast<std::uint8_t*>(blob_.data() + offset),
                                           size);
        } else {
            const auto first = copy_.begin() + static_cast<std::ptrdiff_t>(offset);
            std::reverse(first, first + static_cast<std::ptrdiff_t>(size));
            return OSSL_PARAM_construct_BN(name, copy_.data() + offset, size);
        }
    }

  private:
    std::span<const std::uint8_t> blob_;
    std::vector<std::uint8_t> copy_;
};

// Contexts that build keys from their numbers, kept once set up: fetching the RSA key manager
// for a new context costs more than building a public key with it. A context serves one
// thread at a time; building a key leaves it unchanged, so it is given back whatever the
// outcome.
class BuildContexts {
  public:
    PkeyCtxPtr Take() noexcept {
        if (PkeyCtxPtr ctx = idle_.Take()) {
            return ctx;
        }
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        return ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 ? std::move(ctx) : nullptr;
    }

    void GiveBack(PkeyCtxPtr ctx) noexcept { idle_.Keep(std::move(ctx)); }

  private:
    IdleContexts<PkeyCtxPtr> idle_;
};

// Lives for the whole process, like the handle tables: contexts still idle at exit are not
// released after libcrypto has cleaned itself up.
BuildContexts& Builders() {
    static auto* contexts = new BuildContexts();
    return *contexts;
}
// Made at load, as the handle tables are (key_objects.cpp), so that no fork finds it half made.
[[maybe_unused]] const BuildContexts& kBuildersMadeAtLoad = Builders();

// A key of the default provider's RSA key manager made from `params`; null if it refuses them.
PkeyPtr KeyFromNumbers(int selection, OSSL_PARAM* params) noexcept {
    PkeyCtxPtr ctx = Builders().Take();
    if (!ctx) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    const bool built = EVP_PKEY_fromdata(ctx.get(), &key, selection, params) == 1;
    Builders().GiveBack(std::move(ctx));
    return built ? PkeyPtr(key) : nullptr;
}

// `modulusField` is the blob's modulus, least significant byte first, that `key` was built from.
std::shared_ptr<RsaKeyPair> PairOf(PkeyPtr key, std::span<const std::uint8_t> modulusField,
                                   std::uint32_t exponent, bool hasPrivate) {
    if (!key) {
        return nullptr;
    }
    const std::size_t width = modulusField.size();
    auto pair = std::make_shared<RsaKeyPair>(
        std::move(key), std::vector<std::uint8_t>(modulusField.rbegin(), modulusField.rend()));
    pair->width = static_cast<std::uint32_t>(width);
    pair->exponent = exponent;
    pair->hasPrivate = hasPrivate;
    return pair;
}

std::shared_ptr<RsaKeyPair> ParsePublicBlob(std::span<const std::uint8_t> blob) {
    BlobHeader header;
    if (!ReadBlobHeader(blob, PUBLICKEYBLOB, kMagicPublic, header)) {
        return nullptr;
    }
    const std::size_t width = header.bits / 8;
    if (blob.size() != kHeaderSize + width) {
        return nullptr;
    }
    if (!ModulusFieldUsable(blob.subspan(kHeaderSize, width))) {
        return nullptr;
    }
    NativeFields fields(blob);
    OSSL_PARAM params[] = {fields.Number(OSSL_PKEY_PARAM_RSA_N, kHeaderSize, width),
                           OSSL_PARAM_construct_uint32(OSSL_PKEY_PARAM_RSA_E, &header.exponent),
                           OSSL_PARAM_construct_end()};
    return PairOf(KeyFromNumbers(EVP_PKEY_PUBLIC_KEY, params), blob.subspan(kHeaderSize, width),
                  header.exponent, false);
}

// The numbers are taken as they come: the core has checked that they form one key before it
// laid out the blob (keys/key_consistency.h), and libcrypto builds the key without checking
// them again.
std::shared_ptr<RsaKeyPair> ParsePrivateBlob(std::span<const std::uint8_t> blob) {
    BlobHeader header;
    if (!ReadBlobHeader(blob, PRIVATEKEYBLOB, kMagicPrivate, header)) {
        return nullptr;
    }
    const std::size_t width = header.bits / 8;
    const std::size_t half = HalfWidth(width);
    if (blob.size() != PrivateBlobSize(width)) {
        return nullptr;
    }
    const auto modulusField = blob.subspan(kHeaderSize, width);
    if (!ModulusFieldUsable(modulusField)) {
        return nullptr;
    }
    // Field offsets: n, then p, q, dP, dQ, qInv of half the width each, then d.
    const std::size_t at[] = {kHeaderSize,
                              kHeaderSize + width,
                              kHeaderSize + width + half,
                              kHeaderSize + width + 2 * half,
                              kHeaderSize + width + 3 * half,
                              kHeaderSize + width + 4 * half,
                              kHeaderSize + width + 5 * half};
    NativeFields fields(blob);
    OSSL_PARAM params[] = {fields.Number(OSSL_PKEY_PARAM_RSA_N, at[0], width),
                           OSSL_PARAM_construct_uint32(OSSL_PKEY_PARAM_RSA_E, &header.exponent),
                           fields.Number(OSSL_PKEY_PARAM_RSA_D, at[6], width),
                           fields.Number(OSSL_PKEY_PARAM_RSA_FACTOR1, at[1], half),
                           fields.Number(OSSL_PKEY_PARAM_RSA_FACTOR2, at[2], half),
                           fields.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, at[3], half),
                           fields.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, at[4], half),
                           fields.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, at[5], half),
                           OSSL_PARAM_construct_end()};
    return PairOf(KeyFromNumbers(EVP_PKEY_KEYPAIR, params), modulusField, header.exponent, true);
}

// Writes the key's number `name` least significant byte first over exactly `width` bytes;
// false if it is missing or does not fit.
bool WriteField(const EVP_PKEY* key, const char* name, std::span<std::uint8_t> blob,
                std::size_t& offset, std::size_t width) noexcept {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return false;
    }
    const BnPtr number(raw);
    if (BN_bn2lebinpad(number.get(), blob.data() + offset, static_cast<int>(width)) !=
        static_cast<int>(width)) {
        return false;
    }
    offset += width;
    return true;
}

bool WriteBlob(const RsaKeyPair& pair, std::uint32_t blobType, std::span<std::uint8_t> blob) {
    const bool isPrivate = blobType == PRIVATEKEYBLOB;
    blob[0] = static_cast<std::uint8_t>(blobType);
    blob[1] = kBlobVersion;
    blob[2] = 0;
    blob[3] = 0;
    WriteLe32(blob, 4, CALG_RSA_KEYX);
    WriteLe32(blob, 8, isPrivate ? kMagicPrivate : kMagicPublic);
    WriteLe32(blob, 12, pair.width * 8);
    WriteLe32(blob, 16, pair.exponent);
    const EVP_PKEY* key = pair.key.get();
    std::size_t offset = kHeaderSize;
    if (!WriteField(key, OSSL_PKEY_PARAM_RSA_N, blob, offset, pair.width)) {
        return false;
    }
    if (!isPrivate) {
        return true;
    }
    const std::size_t half = HalfWidth(pair.width);
    // libcrypto 3.0 can answer a query for one CRT number with another when an allocation
    // fails inside it (its list of the key's primes comes out short): the core checks the
    // numbers it is handed, as an import does (keygen.cpp).
    return WriteField(key, OSSL_PKEY_PARAM_RSA_FACTOR1, blob, offset, half) &&
           WriteField(key, OSSL_PKEY_PARAM_RSA_FACTOR2, blob, offset, half) &&
           WriteField(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, blob, offset, half) &&
           WriteField(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, blob, offset, half) &&
           WriteField(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob, offset, half) &&
           WriteField(key, OSSL_PKEY_PARAM_RSA_D, blob, offset, pair.width);
}

}  // namespace

using namespace ossl;

bool ImportKey(ProviderHandle provider, std::span<const std::uint8_t> blob, std::uint32_t flags,
               KeyRef& key) noexcept {
    try {
        key = 0;
        if ((flags & ~CRYPT_EXPORTABLE) != 0 || blob.empty()) {
            return false;
        }
        std::shared_ptr<RsaKeyPair> pair;
        if (blob[0] == PUBLICKEYBLOB) {
            pair = ParsePublicBlob(blob);
        } else if (blob[0] == PRIVATEKEYBLOB) {
            pair = ParsePrivateBlob(blob);
        }
        ClearErrors();
        return pair && AddKey(provider, std::move(pair), (flags & CRYPT_EXPORTABLE) != 0, key);
    } catch (...) {
        ClearErrors();
        key = 0;
        return false;
    }
}

bool ExportKey(KeyRef key, std::uint32_t blobType, std::uint32_t flags,
               std::span<std::uint8_t> buffer, std::uint32_t& length) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        std::size_t size = 0;
        if (blobType == PUBLICKEYBLOB) {
            size = kHeaderSize + pair.width;
        } else if (blobType == PRIVATEKEYBLOB && pair.hasPrivate && object->privateExportable) {
            size = PrivateBlobSize(pair.width);
        } else {
            return false;
        }
        length = static_cast<std::uint32_t>(size);
        if (buffer.empty()) {
            return true;
        }
        if (buffer.size() < size) {
            return false;
        }
        const bool written = WriteBlob(pair, blobType, buffer.first(size));
        ClearErrors();
        if (!written) {
            OPENSSL_cleanse(buffer.data(), size);
            length = 0;
            return false;
        }
        return true;
    } catch (...) {
        ClearErrors();
        return false;
    }
}
}  // namespace qarvex::platform
