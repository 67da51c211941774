// The provider that does the work: keys, every operation's context and the digest all come from
// the provider that libcrypto's configuration makes the default. That is the "default" provider
// normally and "fips" when the tests run under a FIPS configuration (QARVEX_EXPECT_FIPS set, as
// `make test-fips` does): nothing is computed outside the configured provider.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_fips.h"
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {
namespace {

using namespace ossl;

std::string ExpectedProvider() {
    return FipsRun() ? "fips" : "default";
}

std::string NameOf(const OSSL_PROVIDER* provider) {
    return provider == nullptr ? "(none)" : OSSL_PROVIDER_get0_name(provider);
}

EVP_PKEY* KeyOf(KeyRef key) {
    const auto object = Keys().Find(key);
    return object ? object->pair->key.get() : nullptr;
}

void ExpectEveryOperationInTheProvider(EVP_PKEY* key, bool hasPrivate) {
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(NameOf(EVP_PKEY_get0_provider(key)), ExpectedProvider());
    std::vector<Operation> operations = {Operation::Encrypt, Operation::Verify};
    if (hasPrivate) {
        operations.insert(operations.end(), {Operation::Decrypt, Operation::Sign});
    }
    for (const Operation operation : operations) {
        const PkeyCtxPtr ctx = NewOperationContext(key, operation);
        ASSERT_NE(ctx, nullptr) << static_cast<int>(operation);
        EXPECT_EQ(NameOf(EVP_PKEY_CTX_get0_provider(ctx.get())), ExpectedProvider())
            << static_cast<int>(operation);
    }
}

TEST(PlatformProviders, KeysOperationsAndDigestsComeFromTheConfiguredProvider) {
    ASSERT_NE(Sha256(), nullptr);
    EXPECT_EQ(NameOf(EVP_MD_get0_provider(Sha256())), ExpectedProvider());

    ProviderHandle provider = 0;
    ASSERT_TRUE(AcquireContext(provider, "", "", PROV_RSA_AES, 0));
    KeyRef generated = 0;
    ASSERT_TRUE(GenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, generated));
    ExpectEveryOperationInTheProvider(KeyOf(generated), true);

    // Keys imported from blobs, and the working copies that private operations run on.
    for (const std::uint32_t blobType : {PUBLICKEYBLOB, PRIVATEKEYBLOB}) {
        std::uint32_t length = 0;
        ASSERT_TRUE(ExportKey(generated, blobType, 0, {}, length));
        std::vector<std::uint8_t> blob(length);
        ASSERT_TRUE(ExportKey(generated, blobType, 0, blob, length));
        ProviderHandle importer = 0;
        ASSERT_TRUE(AcquireContext(importer, "", "", PROV_RSA_AES, 0));
        KeyRef imported = 0;
        ASSERT_TRUE(ImportKey(importer, blob, 0, imported));
        ExpectEveryOperationInTheProvider(KeyOf(imported), blobType == PRIVATEKEYBLOB);
        if (blobType == PRIVATEKEYBLOB) {
            const auto object = Keys().Find(imported);
            ASSERT_NE(object, nullptr);
            const auto copy = object->pair->worker.Acquire(object->pair->key.get());
            ASSERT_NE(copy, nullptr);
            ExpectEveryOperationInTheProvider(copy->key.get(), true);
        }
        EXPECT_TRUE(ReleaseContext(importer, 0));
    }
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

}  // namespace
}  // namespace qarvex::platform
