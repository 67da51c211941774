#include "platform/windows/access_lists.h"

// aclapi.h needs the types of windows.h.
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace qarvex::platform::windows {
namespace {

constexpr DWORD kOwnerRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

// The token the calling thread acts with: its impersonation token when it has one (opened
// with the process's own rights, so that an identification-level token can be read too), else
// the process's token. Another failure to open the thread's token is not hidden behind the
// process's: the file would be made for the wrong user.
bool OpenCallerToken(HANDLE& token) {
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return true;
    }
    if (GetLastError() != ERROR_NO_TOKEN) {
        return false;
    }
    return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE;
}

}  // namespace

bool OwnerOnlySecurity::Build() {
    HANDLE token = nullptr;
    if (!OpenCallerToken(token)) {
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) {
        CloseHandle(token);
        return false;
    }
    user_.assign(size, 0);
    const BOOL gotUser = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) {
        return false;
    }
    TOKEN_USER tokenUser{};
    std::memcpy(&tokenUser, user_.data(), sizeof tokenUser);
    PSID sid = tokenUser.User.Sid;
    if (!IsValidSid(sid)) {
        return false;
    }
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.assign(aclSize, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kOwnerRights, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
}

bool CarriedAccessList::Build(const ACL* old, SECURITY_DESCRIPTOR_CONTROL control,
                              const ACL* fresh) {
    if (old == nullptr) {
        return false;  // no list: everyone may do anything; the folder's list is stricter
    }
    protected_ = (control & SE_DACL_PROTECTED) != 0;
    // The entries to keep, each with its size: explicit ones of the old list, then (unless the
    // old list is protected, which keeps it whole) the inherited ones of the fresh list.
    std::vector<std::pair<void*, WORD>> entries;
    std::size_t size = sizeof(ACL);
    bool explicitEntry = false;
    const auto collect = [&](const ACL* list, bool inherited) {
        for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(const_cast<PACL>(list), i, &entry)) {
                return false;
            }
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            const bool isInherited = (header->AceFlags & INHERITED_ACE) != 0;
            if (protected_ || isInherited == inherited) {
                entries.emplace_back(entry, header->AceSize);
                size += header->AceSize;
                explicitEntry = explicitEntry || !isInherited;
                inherits_ = inherits_ || isInherited;
            }
        }
        return true;
    };
    if (!collect(old, false) || (!protected_ && !collect(fresh, true)) ||
        (!protected_ && !explicitEntry) || size > 0xFFFF) {
        return false;
    }
    const BYTE revision =
        std::max<BYTE>(old->AclRevision, fresh != nullptr ? fresh->AclRevision : ACL_REVISION);
    acl_.assign(size, 0);
    if (!InitializeAcl(List(), static_cast<DWORD>(size), revision)) {
        return false;
    }
    for (const auto& [entry, entrySize] : entries) {
        if (!AddAce(List(), revision, MAXDWORD, entry, entrySize)) {
            return false;
        }
    }
    return true;
}

PSECURITY_DESCRIPTOR CarriedAccessList::Descriptor() {
    const SECURITY_DESCRIPTOR_CONTROL bits =
        (protected_ ? SE_DACL_PROTECTED : 0) | (inherits_ ? SE_DACL_AUTO_INHERITED : 0);
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, List(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                                      bits)) {
        return nullptr;
    }
    return &descriptor_;
}

void KeepAccessList(HANDLE from, HANDLE to) {
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR oldDescriptor = nullptr;
    PACL fresh = nullptr;
    PSECURITY_DESCRIPTOR freshDescriptor = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                        nullptr, &oldDescriptor) == ERROR_SUCCESS &&
        GetSecurityDescriptorControl(oldDescriptor, &control, &revision) &&
        GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &fresh,
                        nullptr, &freshDescriptor) == ERROR_SUCCESS) {
        // Set as built: the inherited entries are the ones the folder gave the replacement, so
        // the list is not worked out again from a parent found by name.
        CarriedAccessList carried;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!carried.Build(old, control, fresh)) {
            // nothing to carry over: the folder's list, as the old file had
        } else if (carried.Protected()) {
            SetSecurityInfo(to, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, carried.List(), nullptr);
        } else if ((descriptor = carried.Descriptor()) != nullptr) {
            SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, descriptor);
        }
    }
    LocalFree(freshDescriptor);
    LocalFree(oldDescriptor);
}

}  // namespace qarvex::platform::windows
