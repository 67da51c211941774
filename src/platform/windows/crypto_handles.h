// The CryptoAPI objects behind this layer's handle numbers.
//
// The values handed out are this layer's own handle numbers, never the CryptoAPI handles, which
// are addresses: a number is looked up in a table of live objects, so a stale or invented value
// fails without reaching advapi32. Each object is reference-counted, so a call that is running
// on a key keeps it (and its context) alive even if another thread destroys it meanwhile; the
// CryptoAPI object is released when the last user lets go.
#pragma once

// Before windows.h, whose macros share the names of this layer's constants.
#include "platform/platform.h"

#include "platform/windows/windows_headers.h"
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace qarvex::platform::windows {

// A context number's CryptoAPI context. Most numbers stand for the process's one verification
// context (process_context.cpp), which they do not own; a number in which a key pair is made
// or imported owns a context of its own (see OwnContext).
struct Context {
    Context(HCRYPTPROV value, bool owned) noexcept : handle(value), owns(owned) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (owns) {
            CryptReleaseContext(handle, 0);
        }
    }
    HCRYPTPROV handle;
    bool owns;
};

// A key keeps its context alive: advapi32 objects must not outlive their provider.
//
// The provider is documented as safe for concurrent use of one key handle only in signing and
// verification. Every other use of the HCRYPTKEY (encryption, decryption, key parameters,
// export) holds `use` for its whole call, so two such calls on one key never overlap; signature
// verification does not take it.
struct Key {
    static void Destroy(HCRYPTKEY value) noexcept { CryptDestroyKey(value); }

    Key(std::shared_ptr<Context> owner, HCRYPTKEY value) noexcept
        : context(std::move(owner)), handle(value) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { CryptDestroyKey(handle); }
    std::shared_ptr<Context> context;
    HCRYPTKEY handle;
    std::mutex use;
};

struct Hash {
    static void Destroy(HCRYPTHASH value) noexcept { CryptDestroyHash(value); }

    Hash(std::shared_ptr<Context> owner, HCRYPTHASH value) noexcept
        : context(std::move(owner)), handle(value) {}
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash() { CryptDestroyHash(handle); }
    std::shared_ptr<Context> context;
    HCRYPTHASH handle;
};

// Registers a freshly acquired context; 0 when it cannot (the context is then released).
std::uintptr_t AdoptContext(HCRYPTPROV acquired) noexcept;
// Registers a number for the process's context, which the number does not own; 0 when it cannot.
std::uintptr_t AdoptProcessContext(HCRYPTPROV process) noexcept;

// The process's one verification context of the system's RSA and AES provider, acquired on
// first use; 0 when it cannot be acquired (a later call tries again). Released at FreeLibrary.
HCRYPTPROV ProcessContext() noexcept;
// A verification context of the system's RSA and AES provider for the caller alone; 0 when it
// cannot be acquired.
HCRYPTPROV AcquireVerificationContext() noexcept;

// The context of a number in which a key pair is about to be made or imported. A CryptoAPI
// context holds one key-exchange pair, the last one made or imported in it, and signs with
// that pair (CryptSignHash names no key): such a number cannot stay on the process's context,
// or a second private key would take the first one's place for every signature made on it.
// A number still on the process's context is moved to a context of its own, acquired now;
// keys already made in it stay where they were made. Null when no context can be acquired.
std::shared_ptr<Context> OwnContext(std::uintptr_t id) noexcept;

// At FreeLibrary: destroys every key still made in the process's context, then releases it.
void ReleaseProcessContextKeys(HCRYPTPROV process) noexcept;
// Registers a freshly made key or hash in its context; on failure it is destroyed at once.
bool AdoptKey(std::uintptr_t provider, const std::shared_ptr<Context>& context, HCRYPTKEY made,
              std::uintptr_t& ref) noexcept;
bool AdoptHash(std::uintptr_t provider, const std::shared_ptr<Context>& context, HCRYPTHASH made,
               std::uintptr_t& ref) noexcept;

// The live object of a number, or null.
std::shared_ptr<Context> FindContext(std::uintptr_t id) noexcept;
std::shared_ptr<Key> FindKey(std::uintptr_t id) noexcept;
std::shared_ptr<Hash> FindHash(std::uintptr_t id) noexcept;

// Take a number out of the table; its object is released when its last user lets go. A
// context takes every key and hash made in it along.
bool RemoveContext(std::uintptr_t id) noexcept;
bool RemoveKey(std::uintptr_t id) noexcept;
bool RemoveHash(std::uintptr_t id) noexcept;

inline bool FitsDword(std::size_t size) noexcept {
    return size <= std::numeric_limits<DWORD>::max();
}

}  // namespace qarvex::platform::windows
