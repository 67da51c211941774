#include "failing_allocator.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif

#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>

namespace qarvex::faults {
namespace {

// Plain thread-local values: nothing here allocates or needs a constructor.
thread_local bool armed = false;
thread_local std::size_t counted = 0;
thread_local std::size_t failAtCount = 0;
thread_local Mode failMode = Mode::Once;

// Counts one allocation; true when it must fail.
bool NextFails() noexcept {
    if (!armed) {
        return false;
    }
    ++counted;
    if (failAtCount == 0) {
        return false;
    }
    return failMode == Mode::Once ? counted == failAtCount : counted >= failAtCount;
}

#ifndef _WIN32
void* CryptoMalloc(std::size_t size, const char*, int) {
    return NextFails() ? nullptr : std::malloc(size);
}

void* CryptoRealloc(void* block, std::size_t size, const char*, int) {
    // A realloc that would shrink to nothing frees; it is no allocation.
    if (size != 0 && NextFails()) {
        return nullptr;
    }
    return std::realloc(block, size);
}

void CryptoFree(void* block, const char*, int) {
    std::free(block);
}
#endif

void* NewBlock(std::size_t size) {
    if (NextFails()) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* NewAlignedBlock(std::size_t size, std::align_val_t alignment) {
    if (NextFails()) {
        throw std::bad_alloc();
    }
    const auto align = static_cast<std::size_t>(alignment);
#ifdef _WIN32
    void* block = _aligned_malloc(size == 0 ? 1 : size, align);
#else
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
#endif
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void FreeAlignedBlock(void* block) noexcept {
#ifdef _WIN32
    _aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace

#ifndef _WIN32
namespace {
bool installedBeforeFirstUse = false;  // constant-initialised: set before any constructor runs

// The library asks libcrypto for its exit behaviour from a static initializer, which is already
// a use that allocates. A constructor of priority 101 runs before every initializer of default
// priority in the program, so the allocator is replaced while libcrypto has allocated nothing.
__attribute__((constructor(101))) void InstallBeforeStaticInitializers() {
    installedBeforeFirstUse =
        CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree) == 1;
}
}  // namespace

bool InstallForLibcrypto() {
    return installedBeforeFirstUse;
}
#endif

void Arm(std::size_t failAt, Mode mode) {
    counted = 0;
    failAtCount = failAt;
    failMode = mode;
    armed = true;
}

std::size_t Disarm() {
    armed = false;
    return counted;
}

Pause::Pause() : wasArmed_(armed) {
    armed = false;
}

Pause::~Pause() {
    armed = wasArmed_;
}

}  // namespace qarvex::faults

// The replaced global allocation functions of this program.
void* operator new(std::size_t size) {
    return qarvex::faults::NewBlock(size);
}
void* operator new[](std::size_t size) {
    return qarvex::faults::NewBlock(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qarvex::faults::NewBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qarvex::faults::NewBlock(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return qarvex::faults::NewAlignedBlock(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return qarvex::faults::NewAlignedBlock(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return qarvex::faults::NewAlignedBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return qarvex::faults::NewAlignedBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    qarvex::faults::FreeAlignedBlock(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    qarvex::faults::FreeAlignedBlock(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    qarvex::faults::FreeAlignedBlock(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    qarvex::faults::FreeAlignedBlock(block);
}
