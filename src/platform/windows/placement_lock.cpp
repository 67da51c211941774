// The placement lock of the file pair (StagedFile::PlacementLock).
//
// Each target is stood for by a named mutex whose name is a hash of the target's resolved path
// in one case: every writer that resolves the same file, in this process or another, meets at
// the same mutex. The names live in the Global\ namespace, so that a service and the programs
// of the signed-in user meet too, with an access list that lets every user wait on them; where
// that namespace is closed to the process (an AppContainer, a restricted token), the session's
// Local\ namespace serves. A hash collision only makes two unrelated writers wait for each
// other.
#include "platform/windows/windows_headers.h"
// sddl.h needs the types of windows.h.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/windows/held_files.h"
#include "platform/windows/staged_file.h"
#include "platform/windows/wide_paths.h"

namespace qarvex::platform::windows {
namespace {

// How long a writer waits for the writers before it, in all: a writer holds the lock only while
// it renames, or waits for a file that another program holds, a few seconds at worst.
constexpr ULONGLONG kLongestWaitMs = 20000;
constexpr DWORD kLockRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

std::wstring LockName(const std::wstring& target) {
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the folded path's code units
    for (const wchar_t c : FoldedCase(target)) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001B3ull;
    }
    std::wstring name = L"qarvex-placement-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    }
    return name;
}

// Synchronisation, and nothing else, for everyone (also the right to release, which the
// system reserves).
class LockSecurity {
  public:
    LockSecurity() {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1, &descriptor_, nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    LockSecurity(const LockSecurity&) = delete;
    LockSecurity& operator=(const LockSecurity&) = delete;
    ~LockSecurity() { LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

HANDLE OpenLock(const std::wstring& name, SECURITY_ATTRIBUTES* security) {
    HANDLE lock = CreateMutexExW(security, (L"Global\\" + name).c_str(), 0, kLockRights);
    if (lock == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        lock = CreateMutexExW(security, (L"Local\\" + name).c_str(), 0, kLockRights);
    }
    return lock;
}

}  // namespace

bool StagedFile::PlacementLock::Acquire(StagedFile& one, StagedFile& two) noexcept {
    try {
        std::array<std::wstring, 2> names = {LockName(one.target_), LockName(two.target_)};
        std::sort(names.begin(), names.end());
        LockSecurity security;
        const ULONGLONG deadline = GetTickCount64() + kLongestWaitMs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0 && names[i] == names[i - 1]) {
                continue;
            }
            const HANDLE lock = OpenLock(names[i], security.Attributes());
            if (lock == nullptr) {
                return false;
            }
            const ULONGLONG now = GetTickCount64();
            const DWORD wait =
                WaitForSingleObject(lock, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
            // An abandoned mutex is held all the same: its writer ended inside the placement.
            if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
                CloseHandle(lock);
                if (wait == WAIT_TIMEOUT) {
                    timedOut_ = true;
                    SetLastError(WAIT_TIMEOUT);
                }
                return false;
            }
            held_[i] = lock;
        }
        if (!one.Refresh() || !two.Refresh()) {
            return false;
        }
        // Each learns the other's target, which no backup name may take.
        one.otherTarget_ = two.target_;
        two.otherTarget_ = one.target_;
        const auto isFile = [](const StagedFile& target, DWORD volume, std::uint64_t index) {
            return target.exists_ && target.volume_ == volume && target.index_ == index;
        };
        // Both targets one file now, or a target that leads to either temporary file (a name
        // that has come to spell it): putting the pair in place would overwrite one with the
        // other.
        if (isFile(one, two.volume_, two.index_) && two.exists_) {
            return false;
        }
        for (const StagedFile* target : {&one, &two}) {
            for (const StagedFile* staged : {&one, &two}) {
                if (isFile(*target, staged->stagedVolume_, staged->stagedIndex_)) {
                    return false;
                }
            }
        }
        return (!one.exists_ || WaitUntilReplaceable(one.target_)) &&
               (!two.exists_ || WaitUntilReplaceable(two.target_));
    } catch (...) {
        return false;
    }
}

StagedFile::PlacementLock::~PlacementLock() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (*it != nullptr) {
            ReleaseMutex(*it);
            CloseHandle(*it);
        }
    }
}

}  // namespace qarvex::platform::windows

namespace qarvex::platform::detail {

std::uint32_t PlacementLockPatienceMs() noexcept {
    return static_cast<std::uint32_t>(windows::kLongestWaitMs);
}

}  // namespace qarvex::platform::detail
