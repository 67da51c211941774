// SHA-256 hash objects.
#include <atomic>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace ossl {

const EVP_MD* Sha256() noexcept {
    // Fetched once and kept for the life of the process: a fetch per hash costs a lookup in
    // libcrypto's method store. A failed fetch is not kept; the next hash tries again.
    static std::atomic<EVP_MD*> fetched{nullptr};
    EVP_MD* md = fetched.load(std::memory_order_acquire);
    if (md != nullptr) {
        return md;
    }
    EVP_MD* fresh = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!fetched.compare_exchange_strong(md, fresh, std::memory_order_acq_rel)) {
        EVP_MD_free(fresh);
        return md;
    }
    return fresh;
}

namespace {

// Digest contexts kept between hashes: making and freeing one per hash costs more than setting
// an idle one up again. A context serves one hash at a time.
class DigestContexts {
  public:
    MdCtxPtr Take() noexcept {
        if (MdCtxPtr ctx = idle_.Take()) {
            return ctx;
        }
        const EVP_MD* md = Sha256();
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
            return nullptr;
        }
        return ctx;
    }

    // Setting the context up again replaces the state of the hash it served (libcrypto frees
    // that state wiped); freeing it does the same.
    void GiveBack(MdCtxPtr ctx) noexcept {
        const EVP_MD* md = Sha256();
        if (!ctx || md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
            ClearErrors();
            return;
        }
        idle_.Keep(std::move(ctx));
    }

  private:
    IdleContexts<MdCtxPtr> idle_;
};

// Lives for the whole process, like the handle tables.
DigestContexts& IdleDigests() {
    static auto* contexts = new DigestContexts();
    return *contexts;
}
// Made at load for the handle tables' reason (key_objects.cpp): no fork finds it half made.
[[maybe_unused]] const DigestContexts& kDigestsMadeAtLoad = IdleDigests();

}  // namespace

MdCtxPtr TakeDigestContext() noexcept {
    return IdleDigests().Take();
}

void GiveBackDigestContext(MdCtxPtr ctx) noexcept {
    IdleDigests().GiveBack(std::move(ctx));
}

bool FinishHash(HashObject& hash, std::array<std::uint8_t, kDigestSize>& digest) {
    std::lock_guard lock(hash.mutex);
    if (!hash.finished) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash.state.get(), hash.digest.data(), &length) != 1 ||
            length != kDigestSize) {
            ClearErrors();
            return false;
        }
        hash.finished = true;
    }
    digest = hash.digest;
    return true;
}

}  // namespace ossl

using namespace ossl;

bool CreateHash(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                HashRef& hash) noexcept {
    try {
        hash = 0;
        if (algorithm != CALG_SHA_256 || flags != 0 || !Providers().Contains(provider)) {
            return false;
        }
        MdCtxPtr state = TakeDigestContext();
        if (!state) {
            ClearErrors();
            return false;
        }
        hash = Hashes().Insert(std::make_shared<HashObject>(provider, std::move(state)));
        return true;
    } catch (...) {
        ClearErrors();
        hash = 0;
        return false;
    }
}

bool HashData(HashRef hash, std::span<const std::uint8_t> data, std::uint32_t flags) noexcept {
    try {
        const auto object = Hashes().Find(hash);
        if (!object || flags != 0) {
            return false;
        }
        std::lock_guard lock(object->mutex);
        if (object->finished) {
            return false;
        }
        if (data.empty()) {
            return true;
        }
        if (EVP_DigestUpdate(object->state.get(), data.data(), data.size()) != 1) {
            ClearErrors();
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool DestroyHash(HashRef hash) noexcept {
    try {
        return Hashes().Remove(hash) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace qarvex::platform
