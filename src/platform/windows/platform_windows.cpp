// The platform layer over the Windows CryptoAPI (advapi32); the file writes are in file_write.cpp.
//
// The values handed out are this layer's own handle numbers, never the CryptoAPI handles, which
// are addresses: a number is looked up in a table of live objects, so a stale or invented value
// fails without reaching advapi32. Each object is reference-counted, so a call that is running
// on a key keeps it (and its context) alive even if another thread destroys it meanwhile; the
// CryptoAPI object is released when the last user lets go.
//
// Every context is a verification context (CRYPT_VERIFYCONTEXT): it holds its keys for its own
// lifetime and nothing is stored in, or taken from, the key containers of the user's profile.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarvex::platform {
namespace {

struct Context {
    explicit Context(HCRYPTPROV value) noexcept : handle(value) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { CryptReleaseContext(handle, 0); }
    HCRYPTPROV handle;
};

// A key or a hash keeps its context alive: advapi32 objects must not outlive their provider.
template <BOOL(WINAPI* DestroyHandle)(ULONG_PTR)>
struct ContextObject {
    static void Destroy(ULONG_PTR value) noexcept { DestroyHandle(value); }

    ContextObject(std::shared_ptr<Context> owner, ULONG_PTR value) noexcept
        : context(std::move(owner)), handle(value) {}
    ContextObject(const ContextObject&) = delete;
    ContextObject& operator=(const ContextObject&) = delete;
    ~ContextObject() { DestroyHandle(handle); }
    std::shared_ptr<Context> context;
    ULONG_PTR handle;
};

using Key = ContextObject<CryptDestroyKey>;
using Hash = ContextObject<CryptDestroyHash>;

struct ContextEntry {
    std::shared_ptr<Context> context;
    std::vector<std::uintptr_t> children;  // live keys and hashes made in this context
};

template <typename Object>
struct ChildEntry {
    std::shared_ptr<Object> object;
    std::uintptr_t parent;
};

// What a removal took out of the table; it is dropped (and the CryptoAPI objects released)
// after the table's lock is let go.
struct Removed {
    std::shared_ptr<Context> context;
    std::vector<std::shared_ptr<Key>> keys;
    std::vector<std::shared_ptr<Hash>> hashes;
};

class HandleTable {
  public:
    std::uintptr_t AddContext(std::shared_ptr<Context> context) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t id = FreshId();
        contexts_.emplace(id, ContextEntry{std::move(context), {}});
        return id;
    }

    template <typename Object>
    std::uintptr_t AddChild(std::uintptr_t parent, std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        const auto owner = contexts_.find(parent);
        if (owner == contexts_.end()) {
            return 0;
        }
        const std::uintptr_t id = FreshId();
        owner->second.children.reserve(owner->second.children.size() + 1);
        Children<Object>().emplace(id, ChildEntry<Object>{std::move(object), parent});
        owner->second.children.push_back(id);
        return id;
    }

    std::shared_ptr<Context> FindContext(std::uintptr_t id) {
        std::lock_guard lock(mutex_);
        const auto found = contexts_.find(id);
        return found == contexts_.end() ? nullptr : found->second.context;
    }

    template <typename Object>
    std::shared_ptr<Object> Find(std::uintptr_t id) {
        std::lock_guard lock(mutex_);
        const auto& children = Children<Object>();
        const auto found = children.find(id);
        return found == children.end() ? nullptr : found->second.object;
    }

    template <typename Object>
    std::shared_ptr<Object> RemoveChild(std::uintptr_t id) {
        std::lock_guard lock(mutex_);
        auto& children = Children<Object>();
        const auto found = children.find(id);
        if (found == children.end()) {
            return nullptr;
        }
        std::shared_ptr<Object> object = std::move(found->second.object);
        const auto owner = contexts_.find(found->second.parent);
        if (owner != contexts_.end()) {
            std::erase(owner->second.children, id);
        }
        children.erase(found);
        return object;
    }

    // Takes the context and every key and hash made in it out of the table.
    bool RemoveContext(std::uintptr_t id, Removed& removed) {
        std::lock_guard lock(mutex_);
        const auto found = contexts_.find(id);
        if (found == contexts_.end()) {
            return false;
        }
        removed.keys.reserve(found->second.children.size());
        removed.hashes.reserve(found->second.children.size());
        for (const std::uintptr_t child : found->second.children) {
            if (const auto key = keys_.find(child); key != keys_.end()) {
                removed.keys.push_back(std::move(key->second.object));
                keys_.erase(key);
            } else if (const auto hash = hashes_.find(child); hash != hashes_.end()) {
                removed.hashes.push_back(std::move(hash->second.object));
                hashes_.erase(hash);
            }
        }
        removed.context = std::move(found->second.context);
        contexts_.erase(found);
        return true;
    }

  private:
    // Never 0 and never the number of a live object, even after the counter wraps.
    std::uintptr_t FreshId() {
        do {
            ++next_;
        } while (next_ == 0 || contexts_.contains(next_) || keys_.contains(next_) ||
                 hashes_.contains(next_));
        return next_;
    }

    template <typename Object>
    std::unordered_map<std::uintptr_t, ChildEntry<Object>>& Children() {
        if constexpr (std::is_same_v<Object, Key>) {
            return keys_;
        } else {
            return hashes_;
        }
    }

    std::mutex mutex_;
    std::uintptr_t next_ = 0;
    std::unordered_map<std::uintptr_t, ContextEntry> contexts_;
    std::unordered_map<std::uintptr_t, ChildEntry<Key>> keys_;
    std::unordered_map<std::uintptr_t, ChildEntry<Hash>> hashes_;
};

// Deliberately never destroyed: objects the host did not free stay as they are when the
// library unloads, and no advapi32 call is made from the process-detach notification.
HandleTable& Table() {
    static HandleTable* const table = new HandleTable;
    return *table;
}

template <typename Object>
std::shared_ptr<Object> FindObject(std::uintptr_t id) noexcept {
    try {
        return Table().Find<Object>(id);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Key> FindKey(KeyRef key) noexcept {
    return FindObject<Key>(key);
}

std::shared_ptr<Hash> FindHash(HashRef hash) noexcept {
    return FindObject<Hash>(hash);
}

bool FitsDword(std::size_t size) noexcept {
    return size <= std::numeric_limits<DWORD>::max();
}

// advapi32 wants a readable address even for zero bytes.
const BYTE* DataOrEmpty(std::span<const std::uint8_t> data) noexcept {
    static const BYTE kNothing = 0;
    return data.empty() ? &kNothing : data.data();
}

// Registers a freshly made key or hash in its context; on failure it is destroyed at once.
template <typename Object>
bool Adopt(std::uintptr_t provider, const std::shared_ptr<Context>& context, ULONG_PTR made,
           std::uintptr_t& ref) noexcept {
    ref = 0;
    std::shared_ptr<Object> object;
    try {
        object = std::make_shared<Object>(context, made);
    } catch (...) {
        Object::Destroy(made);
        return false;
    }
    try {
        ref = Table().AddChild<Object>(provider, std::move(object));
    } catch (...) {
        ref = 0;
    }
    return ref != 0;
}

// advapi32 takes private numbers as they come: primes that are not the modulus's factors, or
// CRT numbers that do not belong to them, import and then give wrong plaintexts and invalid
// signatures. One encryption with the public half, undone by the private half, shows whether
// the private operations agree with the public key.
bool PrivateHalfAgrees(HCRYPTKEY key) noexcept {
    DWORD bits = 0;
    DWORD size = sizeof bits;
    if (!CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &size, 0) ||
        bits < 8 * 16) {
        return false;
    }
    static constexpr BYTE kProbe[] = {'q', 'a', 'r', 'v', 'e', 'x'};
    try {
        std::vector<BYTE> buffer(bits / 8);
        std::memcpy(buffer.data(), kProbe, sizeof kProbe);
        DWORD length = sizeof kProbe;
        return CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length,
                            static_cast<DWORD>(buffer.size())) &&
               CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &length) && length == sizeof kProbe &&
               std::memcmp(buffer.data(), kProbe, length) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool AcquireContext(ProviderHandle& provider, const char* container, const char* providerName,
                    std::uint32_t providerType, std::uint32_t flags) noexcept {
    provider = 0;
    // Only the unnamed container is served, as a verification context; CRYPT_NEWKEYSET asks
    // for a stored container to be created, which such a context never needs.
    if (container != nullptr && container[0] != '\0') {
        return false;
    }
    const char* name = providerName != nullptr && providerName[0] != '\0' ? providerName : nullptr;
    HCRYPTPROV acquired = 0;
    if (!CryptAcquireContextA(
            &acquired, nullptr, name, providerType,
            (flags & ~static_cast<DWORD>(CRYPT_NEWKEYSET)) | CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    std::shared_ptr<Context> context;
    try {
        context = std::make_shared<Context>(acquired);
    } catch (...) {
        CryptReleaseContext(acquired, 0);
        return false;
    }
    try {
        provider = Table().AddContext(std::move(context));
    } catch (...) {
        provider = 0;
    }
    return provider != 0;
}

bool ReleaseContext(ProviderHandle provider, std::uint32_t flags) noexcept {
    if (flags != 0) {
        return false;
    }
    Removed removed;
    try {
        return Table().RemoveContext(provider, removed);
    } catch (...) {
        return false;
    }
}

bool ImportKey(ProviderHandle provider, std::span<const std::uint8_t> blob, std::uint32_t flags,
               KeyRef& key) noexcept {
    key = 0;
    std::shared_ptr<Context> context;
    try {
        context = Table().FindContext(provider);
    } catch (...) {
        return false;
    }
    if (context == nullptr || blob.empty() || !FitsDword(blob.size())) {
        return false;
    }
    HCRYPTKEY made = 0;
    if (!CryptImportKey(context->handle, blob.data(), static_cast<DWORD>(blob.size()), 0, flags,
                        &made)) {
        return false;
    }
    if (blob[0] == PRIVATEKEYBLOB && !PrivateHalfAgrees(made)) {
        CryptDestroyKey(made);
        return false;
    }
    return Adopt<Key>(provider, context, made, key);
}

bool GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
            KeyRef& key) noexcept {
    key = 0;
    std::shared_ptr<Context> context;
    try {
        context = Table().FindContext(provider);
    } catch (...) {
        return false;
    }
    if (context == nullptr) {
        return false;
    }
    HCRYPTKEY made = 0;
    if (!CryptGenKey(context->handle, algorithm, flags, &made)) {
        return false;
    }
    return Adopt<Key>(provider, context, made, key);
}

bool ExportKey(KeyRef key, std::uint32_t blobType, std::uint32_t flags,
               std::span<std::uint8_t> buffer, std::uint32_t& length) noexcept {
    const std::shared_ptr<Key> object = FindKey(key);
    if (object == nullptr || !FitsDword(buffer.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!CryptExportKey(object->handle, 0, blobType, flags,
                        buffer.empty() ? nullptr : buffer.data(), &size)) {
        return false;
    }
    length = size;
    return true;
}

bool GetKeyParam(KeyRef key, std::uint32_t param, std::span<std::uint8_t> data,
                 std::uint32_t& length, std::uint32_t flags) noexcept {
    const std::shared_ptr<Key> object = FindKey(key);
    if (object == nullptr || data.empty() || !FitsDword(data.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(data.size());
    if (!CryptGetKeyParam(object->handle, param, data.data(), &size, flags)) {
        return false;
    }
    length = size;
    return true;
}

bool Encrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    const std::shared_ptr<Key> object = FindKey(key);
    if (object == nullptr || buffer.empty() || dataLength > buffer.size() ||
        !FitsDword(buffer.size())) {
        return false;
    }
    DWORD size = dataLength;
    if (!CryptEncrypt(object->handle, 0, final ? TRUE : FALSE, flags, buffer.data(), &size,
                      static_cast<DWORD>(buffer.size())) ||
        size > buffer.size()) {
        return false;
    }
    dataLength = size;
    return true;
}

bool Decrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    const std::shared_ptr<Key> object = FindKey(key);
    if (object == nullptr || buffer.empty() || dataLength > buffer.size()) {
        return false;
    }
    DWORD size = dataLength;
    if (!CryptDecrypt(object->handle, 0, final ? TRUE : FALSE, flags, buffer.data(), &size) ||
        size > dataLength) {
        return false;
    }
    dataLength = size;
    return true;
}

bool CreateHash(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                HashRef& hash) noexcept {
    hash = 0;
    std::shared_ptr<Context> context;
    try {
        context = Table().FindContext(provider);
    } catch (...) {
        return false;
    }
    if (context == nullptr) {
        return false;
    }
    HCRYPTHASH made = 0;
    if (!CryptCreateHash(context->handle, algorithm, 0, flags, &made)) {
        return false;
    }
    return Adopt<Hash>(provider, context, made, hash);
}

bool HashData(HashRef hash, std::span<const std::uint8_t> data, std::uint32_t flags) noexcept {
    const std::shared_ptr<Hash> object = FindHash(hash);
    if (object == nullptr || !FitsDword(data.size())) {
        return false;
    }
    return CryptHashData(object->handle, DataOrEmpty(data), static_cast<DWORD>(data.size()),
                         flags) != FALSE;
}

bool SignHash(HashRef hash, std::uint32_t keySpec, std::uint32_t flags,
              std::span<std::uint8_t> signature, std::uint32_t& length) noexcept {
    const std::shared_ptr<Hash> object = FindHash(hash);
    if (object == nullptr || !FitsDword(signature.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(signature.size());
    if (!CryptSignHashA(object->handle, keySpec, nullptr, flags,
                        signature.empty() ? nullptr : signature.data(), &size)) {
        return false;
    }
    length = size;
    return true;
}

bool VerifySignature(HashRef hash, std::span<const std::uint8_t> signature, KeyRef key,
                     std::uint32_t flags) noexcept {
    const std::shared_ptr<Hash> hashObject = FindHash(hash);
    const std::shared_ptr<Key> keyObject = FindKey(key);
    if (hashObject == nullptr || keyObject == nullptr || !FitsDword(signature.size())) {
        return false;
    }
    return CryptVerifySignatureA(hashObject->handle, DataOrEmpty(signature),
                                 static_cast<DWORD>(signature.size()), keyObject->handle, nullptr,
                                 flags) != FALSE;
}

bool DestroyHash(HashRef hash) noexcept {
    try {
        return Table().RemoveChild<Hash>(hash) != nullptr;
    } catch (...) {
        return false;
    }
}

bool DestroyKey(KeyRef key) noexcept {
    try {
        return Table().RemoveChild<Key>(key) != nullptr;
    } catch (...) {
        return false;
    }
}

bool IsLiveProvider(ProviderHandle provider) noexcept {
    try {
        return Table().FindContext(provider) != nullptr;
    } catch (...) {
        return false;
    }
}

bool IsLiveKey(KeyRef key) noexcept {
    return FindKey(key) != nullptr;
}

}  // namespace qarvex::platform
