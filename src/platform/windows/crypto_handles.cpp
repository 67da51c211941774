// The table of live CryptoAPI objects and the numbers that stand for them.
#include "platform/windows/crypto_handles.h"

#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarvex::platform::windows {
namespace {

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

    // The number's context once it owns one: the one it has, or else `fresh`, which takes the
    // place of the process's context for what is made from now on. Null for a number that is
    // not live. What is not used of `fresh` comes back in it, to be dropped after the lock.
    std::shared_ptr<Context> OwnContext(std::uintptr_t id, std::shared_ptr<Context>& fresh) {
        std::lock_guard lock(mutex_);
        const auto found = contexts_.find(id);
        if (found == contexts_.end()) {
            return nullptr;
        }
        if (!found->second.context->owns) {
            found->second.context = std::move(fresh);
        }
        return found->second.context;
    }

    // Destroys the CryptoAPI key of every live key made in the process's context `process`.
    // Only at FreeLibrary, when no call is running: the objects stay in the table (which is
    // never destroyed) with no key.
    void DestroyProcessKeys(HCRYPTPROV process) {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : keys_) {
            Key& key = *entry.object;
            if (!key.context->owns && key.context->handle == process && key.handle != 0) {
                CryptDestroyKey(key.handle);
                key.handle = 0;
            }
        }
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
// library unloads. The one advapi32 work of FreeLibrary's detach is the process's context and
// the keys made in it (ReleaseProcessContextKeys); at process exit there is none.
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

template <typename Object>
bool Adopt(std::uintptr_t provider, const std::shared_ptr<Context>& context,
           decltype(Object::handle) made, std::uintptr_t& ref) noexcept {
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

template <typename Object>
bool RemoveObject(std::uintptr_t id) noexcept {
    try {
        return Table().RemoveChild<Object>(id) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::uintptr_t AdoptContext(HCRYPTPROV acquired) noexcept {
    std::shared_ptr<Context> context;
    try {
        context = std::make_shared<Context>(acquired, true);
    } catch (...) {
        CryptReleaseContext(acquired, 0);
        return 0;
    }
    try {
        return Table().AddContext(std::move(context));
    } catch (...) {
        return 0;
    }
}

std::uintptr_t AdoptProcessContext(HCRYPTPROV process) noexcept {
    try {
        return Table().AddContext(std::make_shared<Context>(process, false));
    } catch (...) {
        return 0;
    }
}

std::shared_ptr<Context> OwnContext(std::uintptr_t id) noexcept {
    const std::shared_ptr<Context> current = FindContext(id);
    if (current == nullptr || current->owns) {
        return current;
    }
    const HCRYPTPROV acquired = AcquireVerificationContext();
    if (acquired == 0) {
        return nullptr;
    }
    std::shared_ptr<Context> fresh;
    try {
        fresh = std::make_shared<Context>(acquired, true);
    } catch (...) {
        CryptReleaseContext(acquired, 0);
        return nullptr;
    }
    try {
        return Table().OwnContext(id, fresh);
    } catch (...) {
        return nullptr;
    }
}

void ReleaseProcessContextKeys(HCRYPTPROV process) noexcept {
    try {
        Table().DestroyProcessKeys(process);
    } catch (...) {
        // The table's lock could not be taken: the keys stay, as they would at process exit.
        return;
    }
    CryptReleaseContext(process, 0);
}

bool AdoptKey(std::uintptr_t provider, const std::shared_ptr<Context>& context, HCRYPTKEY made,
              std::uintptr_t& ref) noexcept {
    return Adopt<Key>(provider, context, made, ref);
}

bool AdoptHash(std::uintptr_t provider, const std::shared_ptr<Context>& context, HCRYPTHASH made,
               std::uintptr_t& ref) noexcept {
    return Adopt<Hash>(provider, context, made, ref);
}

std::shared_ptr<Context> FindContext(std::uintptr_t id) noexcept {
    try {
        return Table().FindContext(id);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Key> FindKey(std::uintptr_t id) noexcept {
    return FindObject<Key>(id);
}

std::shared_ptr<Hash> FindHash(std::uintptr_t id) noexcept {
    return FindObject<Hash>(id);
}

bool RemoveContext(std::uintptr_t id) noexcept {
    Removed removed;
    try {
        return Table().RemoveContext(id, removed);
    } catch (...) {
        return false;
    }
}

bool RemoveKey(std::uintptr_t id) noexcept {
    return RemoveObject<Key>(id);
}

bool RemoveHash(std::uintptr_t id) noexcept {
    return RemoveObject<Hash>(id);
}

}  // namespace qarvex::platform::windows
