// The eight exported functions. Each copies its text arguments, calls one operation and hands
// its result back; each thread's slots keep its three text results alive for the host
// (api/thread_results.h).
#include "qarvex.h"

#include <new>

#include "api/boundary.h"
#include "api/thread_results.h"
#include "api/unload.h"
#include "handles/key_handles.h"
#include "keygen/keygen.h"
#include "keyimport/key_import.h"
#include "ops/rsa_ops.h"

namespace {

#if !defined(_WIN32)
// Unloading (dlclose, and exit, which runs this destructor too) releases the texts held at that
// moment; a text returned later, during exit, stays until the process ends. (On Windows the DLL's
// entry point decides, as the release must not run while the process ends: see
// src/api/windows/dll_main.cpp.)
struct ReleaseAtUnload {
    ReleaseAtUnload() = default;
    ReleaseAtUnload(const ReleaseAtUnload&) = delete;
    ReleaseAtUnload& operator=(const ReleaseAtUnload&) = delete;
    ~ReleaseAtUnload() { qarvex::ReleaseRetainedResults(); }
} releaseAtUnload;
#endif

// Runs a text operation and keeps its result in the calling thread's slot of the function; a
// failure of any kind keeps the empty text.
template <typename Work>
const char* ReturnText(qarvex::TextFunction function, Work&& work) noexcept {
    qarvex::ByteString result = qarvex::Guarded(qarvex::ByteString{}, std::forward<Work>(work));
    return qarvex::RetainResult(function, std::move(result));
}

}  // namespace

extern "C" {

QARVEX_API int32_t QARVEX_CALL rsa_Check(KeyHandle key, const char* text, const char* signature) {
    return qarvex::Guarded<int32_t>(0, [&] {
        const qarvex::ByteString message = qarvex::CopyText(text);
        const qarvex::ByteString sig = qarvex::CopyText(signature);
        return qarvex::VerifyText(key, message, sig);
    });
}

QARVEX_API int32_t QARVEX_CALL rsa_Free(KeyHandle key) {
    return qarvex::Guarded<int32_t>(0, [&] { return qarvex::FreeKeyHandle(key); });
}

QARVEX_API int32_t QARVEX_CALL rsa_GetKey(int32_t bits, const char* publicPath,
                                          const char* privatePath) {
    return qarvex::Guarded<int32_t>(0, [&] {
        qarvex::ByteString pub = qarvex::CopyText(publicPath);
        qarvex::ByteString priv = qarvex::CopyText(privatePath);
        pub.push_back(0);
        priv.push_back(0);
        return qarvex::GenerateKeyPair(bits, reinterpret_cast<const char*>(pub.data()),
                                       reinterpret_cast<const char*>(priv.data()));
    });
}

QARVEX_API const char* QARVEX_CALL rsa_PiDec(KeyHandle key, const char* base64) {
    return ReturnText(qarvex::TextFunction::Decrypt, [&] {
        const qarvex::ByteString ciphertext = qarvex::CopyText(base64);
        return qarvex::DecryptText(key, ciphertext);
    });
}

QARVEX_API const char* QARVEX_CALL rsa_PuEnc(KeyHandle key, const char* text) {
    return ReturnText(qarvex::TextFunction::Encrypt, [&] {
        const qarvex::ByteString message = qarvex::CopyText(text);
        return qarvex::EncryptText(key, message);
    });
}

QARVEX_API KeyHandle QARVEX_CALL rsa_SetPiKey(const char* pem) {
    return qarvex::Guarded<KeyHandle>(0, [&] {
        const qarvex::ByteString text = qarvex::CopyText(pem);
        return qarvex::ImportPrivateKey(text);
    });
}

QARVEX_API KeyHandle QARVEX_CALL rsa_SetPuKey(const char* pem) {
    return qarvex::Guarded<KeyHandle>(0, [&] {
        const qarvex::ByteString text = qarvex::CopyText(pem);
        return qarvex::ImportPublicKey(text);
    });
}

QARVEX_API const char* QARVEX_CALL rsa_Sign(KeyHandle key, const char* text) {
    return ReturnText(qarvex::TextFunction::Sign, [&] {
        const qarvex::ByteString message = qarvex::CopyText(text);
        return qarvex::SignText(key, message);
    });
}

}  // extern "C"
